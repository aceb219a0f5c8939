/*
 * Retries a file read while the file is busy, and turns a read error into text for the user. Both
 * go by ClassifyFileError, so the errors that are retried are the ones reported as busy.
 */
#include "client/media/fileread.h"

#include "base/chan.h"
#include "client/core/i18n.h"

namespace tandril {

base::Result<base::Bytes> readFileRetry(const base::Context& ctx, const std::filesystem::path& path,
                                        base::Clock& clock, platform::FileAccess& fs, size_t maxBytes) {
  // The empty prefix and callback select the longer overload, which holds the retry loop.
  return readFileRetry(ctx, {}, path, clock, fs, maxBytes, {});
}

base::Result<base::Bytes> readFileRetry(const base::Context& ctx, std::span<const uint8_t> prefix,
                                        const std::filesystem::path& path, base::Clock& clock,
                                        platform::FileAccess& fs, size_t maxBytes,
                                        const platform::FileAccess::readProgress& read) {
  base::Error last;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    auto r = fs.ReadAllAfter(prefix, path, maxBytes, read);
    if (r) return r;
    last = r.error();
    if (platform::ClassifyFileError(last) != platform::FileErrorKind::kBusy) return last;
    base::Timer pause(clock, kReadRetryPause);
    // The caller gets the busy error, not one about the context, so the message can still name the
    // cause.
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
      // Only this text takes the error as well, ahead of the name.
      return Tf("engine.filereadfail", err, name);
  }
}

}  // namespace tandril
