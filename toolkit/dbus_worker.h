#pragma once
// One session-bus connection served by a thread of its own. sdbus-c++ connections are not
// thread-safe, so every use of the connection (exported objects, proxies, signals, calls)
// runs on the worker thread: Post queues work there, Call runs it and waits for the result.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace toolkit {

class DBusWorker {
 public:
  // Connects to the session bus; an error when there is none.
  static base::Result<std::shared_ptr<DBusWorker>> Session();
  ~DBusWorker();
  DBusWorker(const DBusWorker&) = delete;
  DBusWorker& operator=(const DBusWorker&) = delete;

  void Post(std::function<void(sdbus::IConnection&)> fn);
  // Runs fn on the worker and waits up to limit; an sdbus error thrown by fn comes back as
  // an error. When the caller gives up, a job not yet begun is dropped, but one already
  // running ends on its own: fn holds what it uses by value, never the caller's locals.
  base::Error Call(std::function<void(sdbus::IConnection&)> fn,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Keeps an object (exported object, proxy) alive until the worker stops.
  void Keep(std::shared_ptr<void> o);

 private:
  explicit DBusWorker(std::unique_ptr<sdbus::IConnection> conn);
  void Loop();
  std::unique_ptr<sdbus::IConnection> conn_;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::vector<std::function<void(sdbus::IConnection&)>> queue_;
  std::vector<std::shared_ptr<void>> kept_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace toolkit
