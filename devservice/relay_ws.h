#pragma once
// The relay's insides, for relay.cpp. Its WebSocket connections are base's WsStream (the
// WebSocket code is compiled once, in base, for the client's connections and these).
// Not for other files: it brings in Asio and Beast.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ws_stream.h"
#include "devservice/relay.h"
#include "devservice/server_conn.h"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr size_t kReadLimit = 1 << 20;
// Bytes waiting for one member before it is dropped: room for the largest item (128 MiB and
// its frames' overhead).
constexpr size_t kMaxQueued = size_t(160) << 20;
// A sender is not read while a member it sent to has more than this waiting, and is read
// again once that member is down to half of it: a slow reader slows its own group.
constexpr size_t kHoldAt = size_t(4) << 20;
// Bytes waiting over all members, shared evenly by the groups that have bytes waiting; past
// its share a group's sender is not read until the group is down to half of it.
constexpr size_t kBudget = size_t(64) << 20;

struct outMsg {
  bool text = false;
  std::string data;
};

// One relay connection. Everything but the end signal runs on the relay's I/O thread.
class Member : public std::enable_shared_from_this<Member> {
 public:
  virtual ~Member() = default;
  virtual void startReading() = 0;
  virtual void send(std::shared_ptr<const outMsg> m) = 0;
  // Closes the connection without a close message; the member leaves its group.
  virtual void stop() = 0;
  virtual int fd() = 0;
  // Bytes waiting to be written to it.
  virtual size_t queued() const = 0;
  // Reading stops after the message being handled, until resume.
  virtual void hold() = 0;
  virtual void resume() = 0;

  std::string group;
  std::string peer;  // "127.0.0.1:port", for the log
  bool room = false;
  int64_t account = 0;
  int64_t device = 0;
  bool reading = true;  // false: opened while no_pong was on
  std::map<uint64_t, std::vector<std::weak_ptr<Member>>> routes;
  // Held: not read until the members it waits for have room and the relay is under budget.
  bool held = false;
  std::vector<std::weak_ptr<Member>> waitingOn;
  bool waitingOnBudget = false;
  std::atomic<bool> unread{false};  // held, for the upgrade handler's thread
  // The limits: in a group, when something last came from it (or it was read again), when
  // something waiting for it was last taken (or came to wait for it when none did).
  bool joined = false;
  base::TimePoint heardAt{};
  base::TimePoint drainedAt{};
  std::shared_ptr<base::TimerHandle> watch;

  // The upgrade handler's thread waits for the end.
  void markEnded() {
    std::lock_guard<std::mutex> l(mu);
    ended = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  explicit Relay(std::shared_ptr<AccountStore> store, RelayLimits limits = {}, base::Clock* clock = nullptr)
      : store_(std::move(store)), limits_(limits), clock_(clock ? *clock : base::Clock::Real()) {}
  ~Relay();

  void serve(Upgrade& up);
  Response switches(const Request& req);
  void onChange(const AccountChange& c);

  // Bytes that may wait for one member before it is dropped.
  size_t queueLimit() const { return size_t(queueLimit_.load()); }

  // On the I/O thread.
  void join(const std::shared_ptr<Member>& m);
  void leave(Member& m);
  void onMessage(Member& m, bool text, std::string data);
  // What waits for m grew or shrank by delta bytes, from `before`.
  void queuedChanged(Member& m, size_t before, int64_t delta);
  // A message or a ping came from m.
  void heard(Member& m) { m.heardAt = clock_.Now(); }
  // Runs fn on the I/O thread.
  void post(std::function<void()> fn);
  base::Clock& clock() { return clock_; }
  base::Duration pongDelay() const { return limits_.pong_delay; }

 private:
  struct groupState {
    std::vector<std::shared_ptr<Member>> members;
    std::map<uint64_t, int64_t> ackTo;  // transfer id -> its sender's device
    std::deque<uint64_t> ackOrder;
    size_t queued = 0;                            // bytes waiting for its members
    std::vector<std::weak_ptr<Member>> budgetWait;  // its senders held for its share
  };

  void run(std::unique_ptr<base::WsStream> ws, asio::io_context& ioc, const BeastRequest& req, const std::string& group,
           const std::string& peer, bool room, int64_t account, int64_t device);
  void ensureIo(asio::io_context& ioc);
  void notifyPeers(const std::string& group, int64_t joined, int64_t renamed);
  void onText(Member& m, groupState& g, const std::string& data);
  void sendTo(const std::shared_ptr<Member>& m, bool text, std::string data);
  // After m's message went to targets: holds m while one of them, or the relay, is too full.
  void holdIfFull(Member& m, const std::vector<std::shared_ptr<Member>>& targets);
  // Reads m again when nothing it waits for is still too full.
  void release(Member& m);
  void releaseGroup(const std::string& group);
  // A group's share of the budget.
  size_t share() const;
  // Reads again the senders of the group held for its share once it is down to half of it.
  void releaseBudget(const std::string& group);
  // Checks m against the limits after d.
  void watch(Member& m, base::Duration d);
  void checkLimits(Member& m);

  std::shared_ptr<AccountStore> store_;
  const RelayLimits limits_;
  base::Clock& clock_;

  // Switches, set by tests from the HTTP threads.
  std::atomic<int64_t> dropLeft_{-1};  // relayed binary messages before the next drop; -1: off
  std::atomic<bool> noPong_{false};
  std::atomic<bool> withholdRouted_{false};
  std::atomic<bool> noPeers_{false};
  std::atomic<int64_t> queueLimit_{int64_t(kMaxQueued)};
  std::atomic<int64_t> members_{0};
  std::atomic<int64_t> budget_{int64_t(kBudget)};
  std::atomic<int64_t> queued_{0};  // bytes waiting over all members (written on the I/O thread)
  std::atomic<int64_t> held_{0};    // members held
  size_t busyGroups_ = 0;             // groups with bytes waiting (I/O thread only)
  std::set<std::string> budgetHeld_;  // groups with senders held for their share (I/O thread only)

  std::mutex ioMu_;  // guards the three below
  asio::io_context* ioc_ = nullptr;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;

  std::map<std::string, groupState> groups_;  // I/O thread only
};

class WsMember : public Member {
 public:
  WsMember(std::unique_ptr<base::WsStream> s, Relay* relay) : ws(std::move(s)), relay_(relay) {}

  void startReading() override {
    if (relay_->pongDelay() > base::Duration::zero())
      ws->HoldPings([this](std::string payload) {
        relay_->heard(*this);
        pongs_.push_back({relay_->clock().Now() + relay_->pongDelay(), std::move(payload)});
        if (pongs_.size() == 1) nextPong();
      });
    else
      ws->OnPing([this] { relay_->heard(*this); });
    doRead();
  }

  void send(std::shared_ptr<const outMsg> m) override {
    if (closed_) return;
    relay_->queuedChanged(*this, queued_, int64_t(m->data.size()));
    queued_ += m->data.size();
    q_.push_back(std::move(m));
    if (queued_ > relay_->queueLimit()) {
      stop();
      return;
    }
    if (!writing_) writeNext();
  }

  void stop() override {
    if (closed_) return;
    closed_ = true;
    if (pongTimer_) pongTimer_->Stop();
    pongTimer_.reset();
    ws->ShutdownSocket();
    ws->CloseSocket();
    q_.clear();
    const size_t left = queued_;
    queued_ = 0;
    relay_->queuedChanged(*this, left, -int64_t(left));
    relay_->leave(*this);
    markEnded();
  }

  int fd() override { return int(ws->NativeSocket()); }
  size_t queued() const override { return queued_; }
  void hold() override {
    holding_ = true;
    unread = true;
  }
  void resume() override {
    if (!holding_) return;
    holding_ = false;
    unread = false;
    doRead();
  }

  std::unique_ptr<base::WsStream> ws;

 private:
  std::shared_ptr<WsMember> self() { return std::static_pointer_cast<WsMember>(shared_from_this()); }

  void doRead() {
    if (closed_) return;
    ws->AsyncRead(buf_, [s = self()](beast::error_code ec) { s->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      stop();
      return;
    }
    relay_->heard(*this);
    bool text = !ws->GotBinary();
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    relay_->onMessage(*this, text, std::move(data));
    if (!holding_) doRead();
  }

  void writeNext() {
    if (closed_ || q_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto m = q_.front();
    ws->AsyncWrite(!m->text, asio::buffer(m->data), [s = self(), m](beast::error_code ec) {
      if (s->closed_) return;
      const size_t before = s->queued_;
      s->queued_ -= m->data.size();
      s->q_.pop_front();
      s->relay_->queuedChanged(*s, before, -int64_t(m->data.size()));
      if (ec) {
        s->stop();
        return;
      }
      s->writeNext();
    });
  }

  // Writes the first held pong once it is due, then the next.
  void nextPong() {
    if (closed_ || pongs_.empty()) return;
    const base::Duration wait = pongs_.front().due - relay_->clock().Now();
    if (wait > base::Duration::zero()) {
      std::weak_ptr<Relay> wr = relay_->weak_from_this();
      std::weak_ptr<WsMember> wm = self();
      pongTimer_ = relay_->clock().AfterFunc(wait, [wr, wm] {
        if (auto r = wr.lock())
          r->post([wm] {
            if (auto m = wm.lock()) m->nextPong();
          });
      });
      return;
    }
    ws->AsyncPong(pongs_.front().payload, [s = self()](beast::error_code ec) {
      if (s->closed_) return;
      s->pongs_.pop_front();
      if (ec) {
        s->stop();
        return;
      }
      s->nextPong();
    });
  }

  struct heldPing {
    base::TimePoint due;
    std::string payload;
  };

  Relay* relay_;
  std::deque<heldPing> pongs_;  // the first is being written or waits for its time
  std::shared_ptr<base::TimerHandle> pongTimer_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const outMsg>> q_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool holding_ = false;  // no read outstanding until resume
  bool closed_ = false;
};

}  // namespace devservice
