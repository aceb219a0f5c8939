// What both forms of the notices share.
#include "toolkit/notify.h"

namespace toolkit {

Notices::Notices(std::string app_name, std::string app_id) : app_(std::move(app_name)), id_(std::move(app_id)) {}
Notices::~Notices() = default;

void Notices::Outcome::Set(base::Error e) {
  std::lock_guard<std::mutex> l(mu);
  last = std::move(e);
}

base::Error Notices::Outcome::Get() {
  std::lock_guard<std::mutex> l(mu);
  // The copy is made under the lock, so a queued send can replace last while the caller reads its
  // own.
  return last;
}

base::Error Notices::LastError() const { return outcome_->Get(); }

std::string Notices::EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is enough for UTF-8, whose multi-byte sequences contain no ASCII bytes.
  // "R&D" becomes "R&amp;D"; text already escaped is escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace toolkit
