#pragma once
// Desktop notices: on Linux through org.freedesktop.Notifications on the session bus; on
// Windows as toasts under the application's identity, else as the tray icon's balloon.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace toolkit {

class DBusWorker;

class Notices {
 public:
  // app_name titles notices that have no title of their own; app_id is the identity
  // toasts are shown under (Windows: the one the program's shortcut carries).
  explicit Notices(std::string app_name, std::string app_id = {});
  ~Notices();
  // Hands a notice to the desktop without waiting; callable from any thread. Without a
  // session bus or notice server the notice is dropped and the reason kept in LastError.
  void Send(const std::string& title, const std::string& body);
  // The same; failed runs (on the bus's task or the caller's thread) when the desktop did not
  // take the notice.
  void Send(const std::string& title, const std::string& body, std::function<void(const base::Error&)> failed);
  // The same, waiting for the server's answer.
  base::Error SendSync(const std::string& title, const std::string& body);
  base::Error LastError() const;

  // Bodies may hold markup: user text is escaped (&, <, >).
  static std::string EscapeMarkup(std::string_view s);

 private:
  base::Error Deliver(const std::string& title, const std::string& body);
  // The last outcome, shared with queued sends (which may run after this object is gone).
  struct Outcome {
    std::mutex mu;  // guards last
    base::Error last;
    void Set(base::Error e);
    base::Error Get();
  };
  std::string app_;
  std::string id_;
  mutable std::mutex mu_;  // guards bus_, tried_ and toast_error_
#ifdef _WIN32
  bool tried_ = false;  // toasts were found missing: notices are balloons from then on
  std::string toast_error_;  // the last failure of a toast, logged once
#else
  std::shared_ptr<DBusWorker> bus_;
  bool tried_ = false;  // the session bus was tried
#endif
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace toolkit
