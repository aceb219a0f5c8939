#include "base/ws_client.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/task.h"
#include "base/ws_stream.h"

namespace base {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = WsStrand;

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string path;         // path and query: never put into an error text
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Result<Target> parseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Error("websocket: malformed address: " + r.error().message());
  const auto& u = *r;
  Target t;
  std::string scheme = asciiLower(u.scheme());
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return Error("websocket: address scheme must be ws or wss");
  t.host = std::string(u.host_address());
  if (t.host.empty()) return Error("websocket: address has no host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

struct WsConn::Impl : std::enable_shared_from_this<Impl> {
  enum class State { Dialing, Open, Closing, Ended };
  struct WriteOp {
    enum class Kind { Data, Ping, Close } kind = Kind::Data;
    WsType type = WsType::Binary;
    Bytes data;                          // pings: the payload
    std::span<const uint8_t> message;    // data: the caller's, valid until done runs (or `data`'s)
    websocket::close_reason close;
    std::function<void(Error)> done;
    uint64_t id = 0;
    // A marked ping: its number, and what waits for its pong.
    uint64_t flush = 0;
    std::function<void(Error)> answered;
  };

  Impl(std::shared_ptr<asio::io_context> io, WsOptions o, Target t)
      : ioc(std::move(io)),
        strand(asio::make_strand(*ioc)),
        opt(std::move(o)),
        clock(opt.clock ? opt.clock : &Clock::Real()),
        target(std::move(t)),
        resolver(strand),
        inbox(std::make_shared<Chan<WsMessage>>(opt.read_queue ? opt.read_queue : 1)) {}

  // Declared first so that it goes last: the stream below lives on it.
  std::shared_ptr<asio::io_context> ioc;
  Strand strand;
  WsOptions opt;
  Clock* clock;
  Target target;
  tcp::resolver resolver;
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer rbuf;
  websocket::response_type res;

  // Strand state.
  State st = State::Dialing;
  Error why;  // set before tearing the socket down on purpose
  std::function<void(Error)> dial_done;
  WsRefusal refusal;
  std::deque<WriteOp> writes;
  bool writing = false;
  uint64_t next_write = 0;
  std::optional<WsMessage> held;  // the message that found the inbox full
  bool pinging = true;
  // Flushes waiting for the pong to their ping, by the ping's number.
  std::deque<std::pair<uint64_t, std::function<void(Error)>>> flushes;
  std::atomic<uint64_t> next_flush{0};

  // Shared with other threads.
  mutable std::mutex mu;
  bool ended = false;
  Error end_reason;
  std::shared_ptr<TimerHandle> hs_timer, read_timer, ping_timer, close_timer;
  uint64_t read_gen = 0;
  bool ping_unanswered = false;  // a ping was written since the last pong
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> pongs{0};
  std::shared_ptr<Chan<WsMessage>> inbox;
  // Buffers of read messages handed back for reuse.
  static constexpr size_t kSpareBuffers = 8;
  std::mutex spare_mu;
  std::vector<Bytes> spare;
  // Writes asked for on other threads, taken by the strand in batches: one hand-off for
  // all that came while it was busy.
  // While holding, writes nobody waits for stay in the outbox until it has kHeldBytes.
  std::mutex out_mu;
  std::vector<WriteOp> outbox;
  size_t outboxBytes = 0;
  bool drainPosted = false;
  bool holding = false;
  static constexpr size_t kHeldBytes = 64 << 10;

  void hand(WriteOp op, bool waited = true) {
    bool post;
    {
      std::lock_guard<std::mutex> l(out_mu);
      outboxBytes += op.message.size();
      outbox.push_back(std::move(op));
      post = !drainPosted && (waited || !holding || outboxBytes >= kHeldBytes);
      drainPosted = drainPosted || post;
    }
    if (post) asio::post(strand, [self = shared_from_this()] { self->drain(); });
  }

  void hold(bool on) {
    bool post;
    {
      std::lock_guard<std::mutex> l(out_mu);
      holding = on;
      post = !on && !drainPosted && !outbox.empty();
      drainPosted = drainPosted || post;
    }
    if (post) asio::post(strand, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::vector<WriteOp> ops;
    {
      std::lock_guard<std::mutex> l(out_mu);
      ops.swap(outbox);
      outboxBytes = 0;
      drainPosted = false;
    }
    for (auto& op : ops) {
      if (op.flush) {
        // Waiting from before the ping is queued: its pong cannot come earlier.
        if (st == State::Open)
          flushes.emplace_back(op.flush, std::move(op.answered));
        else
          op.answered(endError());
      }
      enqueue(std::move(op));
    }
  }

  // The outcome of a write that nobody waits for: a failure ends the connection, so that no
  // later ping is answered as if the write had gone out.
  std::function<void(Error)> endOnFailure() {
    return [w = weak_from_this()](Error e) {
      auto s = w.lock();
      if (e && s && s->st == State::Open) s->finish(e);
    };
  }

  // Runs f on the strand if the connection still exists then.
  template <class F>
  void postWeak(F f) {
    std::weak_ptr<Impl> w = weak_from_this();
    asio::post(strand, [w, f = std::move(f)]() mutable {
      if (auto s = w.lock()) f(*s);
    });
  }

  std::string hostPort() const { return target.host + ":" + target.port; }

  void closeSocket() {
    resolver.cancel();
    if (ws) ws->CloseSocket();
  }

  // ---- dialling ----

  Error makeStream() {
    if (!target.tls) {
      ws = NewPlainWsStream(strand);
      return Error();
    }
    auto s = NewTlsWsStream(strand, target.host);
    if (!s) return s.error();
    ws = std::move(*s);
    return Error();
  }

  void startDial(std::function<void(Error)> done) {
    dial_done = std::move(done);
    if (Error e = makeStream()) {
      dialFailed(e);
      return;
    }
    if (opt.handshake_timeout > Duration::zero()) {
      std::weak_ptr<Impl> w = weak_from_this();
      auto h = clock->AfterFunc(opt.handshake_timeout, [w] {
        if (auto s = w.lock())
          s->postWeak([](Impl& s) { s.cancelDial(Error::Wrap("websocket: handshake timed out", kWsTimeout)); });
      });
      std::lock_guard<std::mutex> l(mu);
      hs_timer = h;
    }
    auto self = shared_from_this();
    resolver.async_resolve(target.host, target.port,
                           [self](boost::system::error_code ec, tcp::resolver::results_type results) {
                             self->onResolve(ec, results);
                           });
  }

  void cancelDial(Error reason) {
    if (st != State::Dialing || why) return;
    why = std::move(reason);
    closeSocket();
  }

  // Stops a dial step that failed or was cancelled; true when the dial is over.
  bool dialStepFailed(boost::system::error_code ec, const std::string& prefix) {
    if (why) {
      dialFailed(why);
      return true;
    }
    if (ec) {
      dialFailed(Error(prefix + ec.message()));
      return true;
    }
    return false;
  }

  void dialFailed(Error e) {
    st = State::Ended;
    closeSocket();
    {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      end_reason = e;
      if (hs_timer) hs_timer->Stop();
    }
    inbox->Close();
    auto done = std::move(dial_done);
    if (done) done(e);
  }

  void onResolve(boost::system::error_code ec, const tcp::resolver::results_type& results) {
    if (dialStepFailed(ec, "dial tcp " + hostPort() + ": ")) return;
    auto self = shared_from_this();
    ws->AsyncConnect(results, [self](boost::system::error_code ec) { self->onConnect(ec); });
  }

  void onConnect(boost::system::error_code ec) {
    if (dialStepFailed(ec, "dial tcp " + hostPort() + ": ")) return;
    ws->SetNoDelay();
    auto self = shared_from_this();
    if (target.tls) {
      ws->AsyncTlsHandshake([self](boost::system::error_code ec) { self->onTls(ec); });
      return;
    }
    upgrade();
  }

  void onTls(boost::system::error_code ec) {
    if (dialStepFailed(ec, "tls: ")) return;
    upgrade();
  }

  void upgrade() {
    auto self = shared_from_this();
    ws->AsyncUpgrade(opt.headers, opt.read_limit, res, target.host_header, target.path,
                     [self](boost::system::error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(boost::system::error_code ec) {
    if (!why && ec == websocket::error::upgrade_declined) {
      refusal.status = int(res.result_int());
      refusal.body = res.body();
      dialFailed(kWsBadHandshake);
      return;
    }
    if (dialStepFailed(ec, "websocket: ")) return;
    st = State::Open;
    ws->OnPong([this](std::string_view payload) {
      pongs.fetch_add(1);
      ping_unanswered = false;
      armReadDeadline();
      if (auto n = flushNumber(payload)) flushed(*n);
    });
    {
      std::lock_guard<std::mutex> l(mu);
      if (hs_timer) hs_timer->Stop();
    }
    armReadDeadline();
    armPing();
    doRead();
    auto done = std::move(dial_done);
    if (done) done(Error());
  }

  // ---- timers ----

  void armReadDeadline() {
    if (opt.read_timeout <= Duration::zero()) return;
    std::lock_guard<std::mutex> l(mu);
    if (ended) return;
    if (read_timer) read_timer->Stop();
    uint64_t gen = ++read_gen;
    std::weak_ptr<Impl> w = weak_from_this();
    read_timer = clock->AfterFunc(opt.read_timeout, [w, gen] {
      if (auto s = w.lock())
        s->postWeak([gen](Impl& s) {
          {
            std::lock_guard<std::mutex> l(s.mu);
            if (gen != s.read_gen) return;
          }
          s.finish(Error::Wrap("websocket: read deadline exceeded", kWsTimeout));
        });
    });
  }

  void armPing() {
    if (opt.ping_interval <= Duration::zero()) return;
    std::lock_guard<std::mutex> l(mu);
    if (ended) return;
    std::weak_ptr<Impl> w = weak_from_this();
    ping_timer = clock->AfterFunc(opt.ping_interval, [w] {
      auto s = w.lock();
      if (!s) return;
      s->armPing();
      WriteOp op;
      op.kind = WriteOp::Kind::Ping;
      op.done = [w](Error e) {
        if (!e) return;
        if (auto s2 = w.lock()) s2->stopPinging();
      };
      s->postWeak([op = std::move(op)](Impl& s) mutable {
        if (s.pinging) s.enqueue(std::move(op));
      });
    });
  }

  void stopPinging() {
    pinging = false;
    std::lock_guard<std::mutex> l(mu);
    if (ping_timer) ping_timer->Stop();
  }

  // ---- reading ----

  void doRead() {
    auto self = shared_from_this();
    ws->AsyncRead(rbuf, [self](boost::system::error_code ec) { self->onRead(ec); });
  }

  Error readError(boost::system::error_code ec) {
    if (why) return why;
    if (ec == websocket::error::closed) {
      std::string text = "websocket: closed by the server (code " + std::to_string(ws->CloseCode()) + ")";
      return Error::Wrap(text, kWsClosed);
    }
    if (ec == websocket::error::message_too_big) return Error("websocket: message exceeds the read limit");
    return Error("websocket: read: " + ec.message());
  }

  void onRead(boost::system::error_code ec) {
    if (ec) {
      finish(readError(ec));
      return;
    }
    if (st == State::Ended) return;
    WsMessage m;
    m.type = ws->GotBinary() ? WsType::Binary : WsType::Text;
    {
      std::lock_guard<std::mutex> l(spare_mu);
      if (!spare.empty()) {
        m.data = std::move(spare.back());
        spare.pop_back();
      }
    }
    auto d = rbuf.data();
    m.data.assign(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
    rbuf.consume(rbuf.size());
    if (opt.on_message) {
      opt.on_message(std::move(m));
      if (st != State::Ended) doRead();
      return;
    }
    if (inbox->Size() >= inbox->Cap()) {
      held = std::move(m);
      paused.store(true);
      // Read may have taken one between the test and the flag: look again.
      resume();
      return;
    }
    inbox->TryPush(std::move(m));
    doRead();
  }

  void resume() {
    if (!held || st == State::Ended || inbox->Size() >= inbox->Cap()) return;
    inbox->TryPush(std::move(*held));
    held.reset();
    paused.store(false);
    doRead();
  }

  // ---- flushes ----

  static std::string flushPayload(uint64_t n) {
    std::string p = "flush:";
    for (int i = 56; i >= 0; i -= 8) p += char(uint8_t(n >> i));
    return p;
  }
  static std::optional<uint64_t> flushNumber(std::string_view p) {
    if (p.size() != 14 || p.substr(0, 6) != "flush:") return std::nullopt;
    uint64_t n = 0;
    for (char c : p.substr(6)) n = n << 8 | uint8_t(c);
    return n;
  }
  // The pong to flush n came: it and every earlier one are done.
  void flushed(uint64_t n) {
    while (!flushes.empty() && flushes.front().first <= n) {
      auto done = std::move(flushes.front().second);
      flushes.pop_front();
      done(Error());
    }
  }

  // ---- writing ----

  // The write deadline holds the write in flight only: one timer while the writer is busy,
  // which on firing looks at when the write now in flight began, so a link that keeps
  // finishing writes is never cut however long the queue behind them (strand state).
  std::shared_ptr<TimerHandle> write_timer;
  uint64_t write_timer_gen = 0;
  TimePoint write_began{};

  void armWriteTimer(Duration d) {
    const uint64_t gen = ++write_timer_gen;
    std::weak_ptr<Impl> w = weak_from_this();
    write_timer = clock->AfterFunc(d, [w, gen] {
      if (auto s = w.lock()) s->postWeak([gen](Impl& s) { s.checkWrite(gen); });
    });
  }

  void stopWriteTimer() {
    if (write_timer) write_timer->Stop();
    write_timer.reset();
  }

  void checkWrite(uint64_t gen) {
    if (gen != write_timer_gen || !write_timer) return;
    write_timer.reset();
    if (!writing || writes.empty() || writes.front().kind == WriteOp::Kind::Close) return;
    const Duration left = write_began + opt.write_timeout - clock->Now();
    if (left > Duration::zero()) {
      armWriteTimer(left);
      return;
    }
    finish(Error::Wrap("websocket: write deadline exceeded", kWsTimeout));
  }

  // A close waits at most `d` from when it was asked for, writes queued before it included.
  void armCloseLimit(Duration d) {
    if (d <= Duration::zero()) return;
    std::weak_ptr<Impl> w = weak_from_this();
    auto h = clock->AfterFunc(d, [w] {
      if (auto s = w.lock()) s->postWeak([](Impl& s) { s.finish(kWsClosed); });
    });
    std::lock_guard<std::mutex> l(mu);
    if (close_timer) close_timer->Stop();
    close_timer = std::move(h);
    if (ended) close_timer->Stop();
  }

  void enqueue(WriteOp op) {
    if (st != State::Open) {
      op.done(endError());
      return;
    }
    if (op.kind == WriteOp::Kind::Close) st = State::Closing;
    op.id = ++next_write;
    writes.push_back(std::move(op));
    if (!writing) writeNext();
  }

  Error endError() {
    std::lock_guard<std::mutex> l(mu);
    return end_reason ? Error::Wrap(end_reason.Text(), kWsClosed) : kWsClosed;
  }

  // Writes queued back to back leave in full segments: the socket is corked while more
  // wait behind the one in flight, and uncorked once none is left.
  bool corked = false;
  void cork(bool on) {
    if (on == corked || !ws) return;
    ws->Cork(on);
    corked = on;
  }

  void writeNext() {
    if (writes.empty() || st == State::Ended) {
      writing = false;
      stopWriteTimer();
      if (st != State::Ended) cork(false);
      return;
    }
    if (writes.size() > 1) cork(true);
    writing = true;
    WriteOp& op = writes.front();
    if (op.kind != WriteOp::Kind::Close) {
      write_began = clock->Now();
      if (!write_timer && opt.write_timeout > Duration::zero()) armWriteTimer(opt.write_timeout);
    }
    auto self = shared_from_this();
    auto after = [self, id = op.id](boost::system::error_code ec) { self->onWritten(id, ec); };
    switch (op.kind) {
      case WriteOp::Kind::Data:
        ws->AsyncWrite(op.type == WsType::Binary, asio::buffer(op.message.data(), op.message.size()), after);
        break;
      case WriteOp::Kind::Ping:
        ws->AsyncPing(std::string_view(reinterpret_cast<const char*>(op.data.data()), op.data.size()), after);
        break;
      case WriteOp::Kind::Close:
        ws->AsyncClose(op.close, after);
        break;
    }
  }

  void onWritten(uint64_t id, boost::system::error_code ec) {
    if (writes.empty() || writes.front().id != id) return;
    WriteOp op = std::move(writes.front());
    writes.pop_front();
    writing = false;
    Error err;
    if (ec) err = st == State::Ended ? endError() : Error("websocket: write: " + ec.message());
    if (op.kind == WriteOp::Kind::Close) {
      if (ec == websocket::error::closed) err = Error();
      finish(kWsClosed);
    }
    // The read deadline of a ping runs from when the socket took it, not from the last
    // pong: what it waited behind does not count against its answer.
    if (!ec && op.kind == WriteOp::Kind::Ping && opt.ping_answer_from_write && !ping_unanswered) {
      ping_unanswered = true;
      armReadDeadline();
    }
    op.done(err);
    writeNext();
  }
  // ---- the end ----

  void finish(Error reason) {
    if (st == State::Ended) return;
    if (st == State::Dialing) {
      cancelDial(reason);
      return;
    }
    st = State::Ended;
    if (!why) why = reason;
    closeSocket();
    {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      end_reason = why;
      for (auto* t : {&read_timer, &ping_timer, &hs_timer, &close_timer})
        if (*t) (*t)->Stop();
    }
    stopWriteTimer();
    held.reset();
    inbox->Close();
    // The write in flight completes with an error of its own; fail the queued ones.
    std::deque<WriteOp> rest;
    rest.swap(writes);
    if (writing && !rest.empty()) {
      writes.push_back(std::move(rest.front()));
      rest.pop_front();
    }
    for (auto& op : rest) op.done(endError());
    auto waiting = std::move(flushes);
    flushes.clear();
    for (auto& [n, done] : waiting) done(endError());
    if (opt.on_end) opt.on_end(why);
  }
};

Result<std::unique_ptr<WsConn>> WsConn::Dial(const Context& ctx, const std::string& url, WsOptions opt,
                                             WsRefusal* refusal) {
  auto target = parseTarget(url);
  if (!target) return target.error();
  Clock& clock = opt.clock ? *opt.clock : Clock::Real();
  Context dctx = opt.dial_timeout > Duration::zero() ? Context::WithTimeout(ctx, opt.dial_timeout, clock)
                                                     : Context::WithCancel(ctx);

  auto ioc = std::make_shared<asio::io_context>(1);
  std::unique_ptr<WsConn> c(new WsConn());
  c->impl_ = std::make_shared<Impl>(ioc, std::move(opt), std::move(*target));
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ioc->get_executor());
  c->guard_ = guard;
  c->thread_ = std::thread([ioc] {
    for (bool done = false; !done;) RunGuarded("WebSocket", [&] {
      ioc->run();
      done = true;
    });
  });

  auto result = std::make_shared<Chan<Error>>(1);
  asio::post(c->impl_->strand, [impl = c->impl_, result] {
    impl->startDial([result](Error e) { result->TryPush(std::move(e)); });
  });
  std::optional<Error> err;
  Select().Recv(*result, [&](std::optional<Error> e) { err = e.value_or(kWsClosed); }).Done(dctx, [] {}).Wait();
  if (!err) {
    Error reason = ctx.Done() ? ctx.Err() : Error::Wrap("websocket: dial timed out", kWsTimeout);
    asio::post(c->impl_->strand, [impl = c->impl_, reason] { impl->cancelDial(reason); });
    err = result->Pop().value_or(kWsClosed);
  }
  dctx.Cancel();
  if (*err) {
    // Written on the strand before the result was pushed; nothing writes it any more.
    if (refusal) *refusal = c->impl_->refusal;
    return *err;
  }
  return c;
}

WsConn::~WsConn() {
  if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->finish(kWsClosed); });
  guard_.reset();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

namespace {

bool onOwnThread(const std::shared_ptr<WsConn::Impl>& impl) { return impl->strand.running_in_this_thread(); }

// Queues one write on the strand and waits for its outcome.
Error submit(const std::shared_ptr<WsConn::Impl>& impl, WsConn::Impl::WriteOp op) {
  if (onOwnThread(impl)) return Error("websocket: write called on the connection's own thread");
  auto ch = std::make_shared<Chan<Error>>(1);
  op.done = [ch](Error e) { ch->TryPush(std::move(e)); };
  impl->hand(std::move(op));
  return ch->Pop().value_or(kWsClosed);
}

}  // namespace

Error WsConn::Write(WsType type, std::span<const uint8_t> data) {
  Impl::WriteOp op;
  op.kind = Impl::WriteOp::Kind::Data;
  op.type = type;
  // Not copied: submit waits until the write is done (or failed) before it returns.
  op.message = data;
  return submit(impl_, std::move(op));
}

Error WsConn::Ping() {
  Impl::WriteOp op;
  op.kind = Impl::WriteOp::Kind::Ping;
  return submit(impl_, std::move(op));
}

namespace {

// Queues a ping whose answer the strand watches for: `written` gets the outcome of the
// write, `answered` that of the answer (or the end of the connection).
void markedPing(const std::shared_ptr<WsConn::Impl>& impl, std::function<void(Error)> written,
                std::function<void(Error)> answered, bool waited) {
  const uint64_t n = ++impl->next_flush;
  WsConn::Impl::WriteOp op;
  op.kind = WsConn::Impl::WriteOp::Kind::Ping;
  const std::string payload = WsConn::Impl::flushPayload(n);
  op.data.assign(payload.begin(), payload.end());
  op.done = std::move(written);
  op.flush = n;
  op.answered = std::move(answered);
  impl->hand(std::move(op), waited);
}

}  // namespace

Error WsConn::Flush(const Context& ctx) {
  if (onOwnThread(impl_)) return Error("websocket: flush called on the connection's own thread");
  auto ch = std::make_shared<Chan<Error>>(1);
  markedPing(
      impl_,
      [ch](Error e) {
        if (e) ch->TryPush(std::move(e));
      },
      [ch](Error e) { ch->TryPush(std::move(e)); }, true);
  std::optional<Error> got;
  Select().Recv(*ch, [&](std::optional<Error> e) { got = e.value_or(kWsClosed); }).Done(ctx, [] {}).Wait();
  if (!got) return ctx.Err();
  return *got;
}

Error WsConn::PingThen(std::function<void(Error)> answered) {
  if (Ended()) return impl_->endError();
  markedPing(impl_, impl_->endOnFailure(), std::move(answered), false);
  return Error();
}

Error WsConn::Post(WsType type, Bytes data) {
  if (Ended()) return impl_->endError();
  Impl::WriteOp op;
  op.kind = Impl::WriteOp::Kind::Data;
  op.type = type;
  op.data = std::move(data);
  op.message = op.data;  // the vector's storage moves with the op
  op.done = impl_->endOnFailure();
  impl_->hand(std::move(op), false);
  return Error();
}

void WsConn::Hold() { impl_->hold(true); }
void WsConn::Release() { impl_->hold(false); }

Error WsConn::Close(uint16_t code, std::string_view reason, Duration timeout) {
  Impl::WriteOp op;
  op.kind = Impl::WriteOp::Kind::Close;
  op.close = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  if (!onOwnThread(impl_)) impl_->armCloseLimit(timeout);
  Error e = submit(impl_, std::move(op));
  if (e.Is(kWsClosed)) return Error();
  return e;
}

Error WsConn::Abort() {
  auto done = std::make_shared<Chan<bool>>(1);
  asio::post(impl_->strand, [impl = impl_, done] {
    // A reset, not a close after what waits to be sent: a peer that is not reading (a relay
    // holding a sender back) would not see a close until it read all of that.
    if ((impl->st == Impl::State::Open || impl->st == Impl::State::Closing) && impl->ws) impl->ws->ResetSocket();
    impl->finish(kWsClosed);
    done->TryPush(true);
  });
  if (!onOwnThread(impl_)) done->Pop();
  return Error();
}

Result<WsMessage> WsConn::Read(const Context& ctx) {
  if (impl_->opt.on_message) return Error("websocket: messages go to on_message");
  auto m = impl_->inbox->Pop(ctx);
  if (m) {
    // Reading goes on once half the inbox is free, not after every message taken.
    if (impl_->paused.load() && impl_->inbox->Size() <= impl_->inbox->Cap() / 2)
      asio::post(impl_->strand, [impl = impl_] { impl->resume(); });
    return std::move(*m);
  }
  if (impl_->inbox->Closed() && impl_->inbox->Size() == 0) return EndReason();
  return ctx.Err() ? ctx.Err() : EndReason();
}

void WsConn::Recycle(Bytes&& buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard<std::mutex> l(impl_->spare_mu);
  if (impl_->spare.size() < Impl::kSpareBuffers) impl_->spare.push_back(std::move(buffer));
}

bool WsConn::Ended() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->ended;
}

Error WsConn::EndReason() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->end_reason;
}

uint64_t WsConn::Pongs() const { return impl_->pongs.load(); }

}  // namespace base
