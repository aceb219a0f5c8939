#pragma once
// Desktop notices through org.freedesktop.Notifications on the session bus.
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
  explicit Notices(std::string app_name);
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
  mutable std::mutex mu_;  // guards bus_ and tried_
  std::shared_ptr<DBusWorker> bus_;
  bool tried_ = false;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace toolkit
