// The engine host's view of the Win32 clipboard's formats.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/utf.h"
#include "platform/winclip.h"

namespace tandril {

// Needs the clipboard open through clip.
std::vector<std::pair<std::string, base::Bytes>> win32Contents(platform::WinClipboard& clip) {
  std::vector<std::pair<std::string, base::Bytes>> out;
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    wchar_t name[256];
    const int n = GetClipboardFormatNameW(f, name, 256);
    out.emplace_back(n > 0 ? base::FromWide(std::wstring_view(name, size_t(n))) : std::to_string(f),
                     platform::GetClipboardBytes(clip, f));
  }
  return out;
}

}  // namespace tandril
