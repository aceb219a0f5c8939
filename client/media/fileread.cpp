#include "client/media/fileread.h"

#include "base/chan.h"
#include "client/core/i18n.h"

namespace tandril {

base::Result<base::Bytes> readFileRetry(const base::Context& ctx, const std::filesystem::path& path,
                                        base::Clock& clock, platform::FileAccess& fs, size_t maxBytes) {
  base::Error last;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    auto r = fs.ReadAll(path, maxBytes);
    if (r) return r;
    last = r.error();
    if (platform::ClassifyFileError(last) != platform::FileErrorKind::kBusy) return last;
    base::Timer pause(clock, kReadRetryPause);
    if (!pause.C().Pop(ctx)) return last;  // the context ended
  }
  return last;
}

std::string fileReadFailMsg(std::string_view name, const base::Error& err) {
  switch (platform::ClassifyFileError(err)) {
    case platform::FileErrorKind::kBusy:
      return Tf("engine.filebusy", name);
    case platform::FileErrorKind::kPermission:
      return Tf("engine.filenoperm", name);
    default:
      return Tf("engine.filereadfail", err, name);
  }
}

}  // namespace tandril
