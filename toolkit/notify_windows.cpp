// Desktop notices on Windows: the balloon of the application's tray icon, which shows
// where toasts cannot (under Wine it is what shows).
#include "toolkit/notifyicon_windows.h"
#include "toolkit/notify.h"

namespace toolkit {

void Notices::Outcome::Set(base::Error e) {
  std::lock_guard<std::mutex> l(mu);
  last = std::move(e);
}

base::Error Notices::Outcome::Get() {
  std::lock_guard<std::mutex> l(mu);
  return last;
}

Notices::Notices(std::string app_name) : app_(std::move(app_name)) {}

Notices::~Notices() = default;

base::Error Notices::Deliver(const std::string& title, const std::string& body) {
  auto icon = win::NoticeIcon();
  if (!icon) return base::Errorf("notice not shown: no tray icon to show it from");
  // The balloon is plain text: nothing is escaped.
  return icon->Balloon(title.empty() ? app_ : title, body);
}

void Notices::Send(const std::string& title, const std::string& body) { outcome_->Set(Deliver(title, body)); }

base::Error Notices::SendSync(const std::string& title, const std::string& body) {
  base::Error e = Deliver(title, body);
  outcome_->Set(e);
  return e;
}

base::Error Notices::LastError() const { return outcome_->Get(); }

}  // namespace toolkit
