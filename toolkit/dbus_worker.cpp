/*
 * Runs one D-Bus connection on a single thread: callers queue closures under a mutex and write to
 * an eventfd, and the loop takes the queue, runs it, lets sdbus handle pending messages, then
 * polls the bus and the eventfd together. Call builds on Post, with a shared record that carries
 * the result back. Shutdown sets the stop flag, wakes the thread and joins it before the
 * connection goes.
 */
#include "toolkit/dbus_worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>

namespace toolkit {

namespace {
base::Error Guarded(const std::function<void(sdbus::IConnection&)>& fn, sdbus::IConnection& c) {
  try {
    fn(c);
    return {};
  } catch (const sdbus::Error& e) {
    return base::Error(e.getName() + ": " + e.getMessage());
  } catch (...) {
    return base::Error("d-bus call failed");
  }
}
}  // namespace

base::Result<std::shared_ptr<DBusWorker>> DBusWorker::Session() {
  try {
    auto conn = sdbus::createSessionBusConnection();
    return std::shared_ptr<DBusWorker>(new DBusWorker(std::move(conn)));
  } catch (const sdbus::Error& e) {
    return base::Error("no session bus: " + e.getMessage());
  }
}

DBusWorker::DBusWorker(std::unique_ptr<sdbus::IConnection> conn) : conn_(std::move(conn)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

DBusWorker::~DBusWorker() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // After the join no job can be using the connection, so what is kept goes next, then the
  // connection.
  if (thread_.joinable()) thread_.join();
  kept_.clear();
  conn_.reset();
  close(wake_fd_);
}

void DBusWorker::Post(std::function<void(sdbus::IConnection&)> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    queue_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

base::Error DBusWorker::Call(std::function<void(sdbus::IConnection&)> fn, std::chrono::milliseconds limit) {
  // Waiting on the worker itself would block the only thread able to run the job, so fn runs at
  // once and limit plays no part.
  if (OnWorker()) return Guarded(fn, *conn_);
  // Shared with the job, which may outlive this call.
  struct Pending {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool begun = false, abandoned = false, done = false;
    base::Error err;
  };
  auto st = std::make_shared<Pending>();
  Post([fn = std::move(fn), st](sdbus::IConnection& c) {
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->abandoned) return;
      st->begun = true;
    }
    base::Error err = Guarded(fn, c);
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->err = std::move(err);
      st->done = true;
    }
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(st->mu);
  if (!st->cv.wait_for(l, limit, [&] { return st->done; })) {
    // begun and abandoned change under one mutex, so a job is either started or dropped: with a 30
    // s limit, one still queued then is skipped later, while one begun at 29 s runs on and its
    // result is ignored.
    if (!st->begun) st->abandoned = true;
    return base::Error("d-bus worker did not answer");
  }
  return st->err;
}

void DBusWorker::Keep(std::shared_ptr<void> o) {
  std::lock_guard<std::mutex> l(mu_);
  kept_.push_back(std::move(o));
}

void DBusWorker::Loop() {
  // Once the bus has gone, jobs still run (and fail on their own) but nothing is polled.
  bool lost = false;
  for (;;) {
    std::vector<std::function<void(sdbus::IConnection&)>> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) break;
      // Swapping lets the jobs run without mu_ held, so a job may itself Post or Keep.
      batch.swap(queue_);
    }
    for (auto& fn : batch) {
      try {
        fn(*conn_);
      } catch (const std::exception&) {
        // A failed post has no one to report to; callers that care use Call.
      }
    }
    pollfd fds[2] = {{-1, 0, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = 1000;
    if (!lost) {
      try {
        while (conn_->processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
      }
      try {
        auto pd = conn_->getEventLoopPollData();
        fds[0] = {pd.fd, pd.events, 0};
        int t = pd.getPollTimeout();
        // The wait is capped at one second: 250 stays 250, while 5000 or a negative value gives
        // 1000.
        if (t >= 0 && t < timeout) timeout = t;
      } catch (const std::exception&) {
        lost = true;
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_ || !queue_.empty()) continue;
    }
    poll(fds, 2, lost ? -1 : timeout);
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd counter, however many posts raised it; left set, poll would
      // keep returning at once.
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
  }
  // Objects and proxies go on this thread, where the connection is used.
  std::lock_guard<std::mutex> l(mu_);
  kept_.clear();
}

}  // namespace toolkit
