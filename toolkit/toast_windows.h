#pragma once
// Toast notices on Windows: Windows.UI.Notifications through the Windows Runtime (combase),
// shown under the application identity that the program's Start-menu shortcut carries.
// Needs only Win32.
#include <string>
#include <string_view>

#include "base/error.h"

namespace toolkit::win {

// The system has no toasts (no Windows Runtime, or no notification classes in it): the
// errors of ShowToast wrap it then.
inline const base::Error kNoToasts = base::Error::Sentinel("toasts unavailable");

// The toast's document: the title and the body as its two texts (an empty body left out),
// with XML's special characters escaped and the characters XML cannot carry (control
// characters, U+FFFE, U+FFFF) as spaces.
std::string ToastXml(std::string_view title, std::string_view body);

// Shows the document as a toast of the application appId; callable from any thread.
base::Error ShowToast(const std::string& appId, const std::string& xml);

}  // namespace toolkit::win
