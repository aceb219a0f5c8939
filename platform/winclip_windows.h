#pragma once
// The clipboard calls on the Win32 clipboard itself (Windows builds only). Each instance
// is one owner: it opens the clipboard with a hidden window of its own, so that its
// EmptyClipboard makes it the owner and SetClipboardData is accepted.
#include <memory>

#include "platform/winclip.h"

namespace platform {

std::unique_ptr<WinClipboard> NewWin32Clipboard();

// True under Wine, whose clipboard departs from Windows in places (tests say where).
bool UnderWine();

}  // namespace platform
