// Desktop notices on Windows: a toast under the application's identity; the balloon of the
// application's tray icon where toasts cannot show (under Wine it is what shows).
#include <cstdio>

#include "toolkit/notify.h"
#include "toolkit/notifyicon_windows.h"
#include "toolkit/toast_windows.h"

namespace toolkit {

base::Error Notices::Deliver(const std::string& title, const std::string& body) {
  const std::string& head = title.empty() ? app_ : title;
  bool toasts;
  {
    std::lock_guard<std::mutex> l(mu_);
    toasts = !tried_ && !id_.empty();
  }
  if (toasts) {
    base::Error err = win::ShowToast(id_, win::ToastXml(head, body));
    if (!err) return {};
    // A system without toasts has balloons from now on; other failures (an identity not
    // registered yet, say) leave toasts to be tried again with the next notice. Each
    // failure is logged once.
    bool fresh;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (err.Is(win::kNoToasts)) tried_ = true;
      fresh = toast_error_ != err.Text();
      toast_error_ = err.Text();
    }
    if (fresh) std::fprintf(stderr, "toolkit: %s; shown as a balloon\n", err.Text().c_str());
  }
  auto icon = win::NoticeIcon();
  if (!icon) return base::Errorf("notice not shown: no tray icon to show it from");
  // The balloon is plain text: nothing is escaped.
  return icon->Balloon(head, body);
}

void Notices::Send(const std::string& title, const std::string& body) { Send(title, body, nullptr); }

void Notices::Send(const std::string& title, const std::string& body, std::function<void(const base::Error&)> failed) {
  // Both ways answer at once: the caller's thread shows it.
  base::Error err = Deliver(title, body);
  outcome_->Set(err);
  if (err && failed) failed(err);
}

base::Error Notices::SendSync(const std::string& title, const std::string& body) {
  base::Error e = Deliver(title, body);
  outcome_->Set(e);
  return e;
}

}  // namespace toolkit
