#include "client/engine/engine_relay.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <list>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/task.h"
#include "client/account/account.h"
#include "client/core/crashlog.h"
#include "client/account/entrance.h"
#include "client/engine/engine_batch.h"
#include "client/media/fileread.h"
#include "client/core/i18n.h"
#include "client/core/version.h"

namespace tandril {

namespace {

// Joinable tasks that end on their own; finished ones are joined when the next is added.
class taskSet {
 public:
  ~taskSet() { joinAll(); }
  void add(std::string label, std::function<void()> body) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, base::Task(std::move(label), [done, body = std::move(body)] {
                        body();
                        done->store(true);
                      })});
  }
  void joinAll() {
    for (auto& t : tasks_) t.task.Join();
    tasks_.clear();
  }

 private:
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->task.Join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  struct entry {
    std::shared_ptr<std::atomic<bool>> done;
    base::Task task;
  };
  std::list<entry> tasks_;
};

// The better entrance the re-check found for the current connection.
class switchHolder {
 public:
  void set(std::string url) {
    std::lock_guard<std::mutex> l(mu_);
    url_ = std::move(url);
  }
  bool has() const {
    std::lock_guard<std::mutex> l(mu_);
    return !url_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::string url_;
};

void logRoute(Engine& e, const std::string& chosen, const std::vector<probeResult>& results) {
  std::string line = entranceLogLine(chosen, results);
  e.log("%s", line);
  Logf("%s", line);
}

Event transferEvent(EventKind kind, const transfer& t) {
  Event ev;
  ev.Kind = kind;
  ev.ID = t.id;
  ev.ItemKind = t.kind;
  ev.Bytes = t.bytes;
  ev.Text = t.name;
  ev.Targets = t.targets.value_or(DeviceIDs{});
  return ev;
}

// A streamed file is one file of a batch.
Event streamEvent(EventKind kind, const transfer& t) {
  Event ev = transferEvent(kind, t);
  ev.ItemKind = KindFile;
  ev.Batch = true;
  return ev;
}

// The routed transfers sent whole whose receipts have not all come while their timer runs,
// made to go again under their own ids: a batch file from its path, an item from the
// payload its resend record holds (none: its timer decides). Their tracks wait for that.
pendingList unansweredAgain(Engine& e, const RunArgs& a) {
  pendingList out;
  for (auto& t : e.delivery.unanswered(maxBatchFiles)) {
    if (t->path.empty()) {
      auto rec = e.resends.find(t->id);
      if (!rec || !a.box) continue;
      auto frames = resealItem(*a.box, *rec, t->id);
      if (!frames) continue;
      t->frames = std::move(frames).value();
      t->payload = rec->payload;
    }
    if (e.delivery.trackAbort(t->id)) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

void installRelay(Engine& e, relayOptions opt) {
  e.seams.connect = [opt](Engine& eng, const RunArgs& a) { connect(eng, a, opt); };
}

bool sleepCtx(const base::Context& ctx, base::Duration d, base::Clock& clock) {
  base::Timer t(clock, d);
  bool full = false;
  base::Select().Recv(t.C(), [&](std::optional<base::TimePoint>) { full = true; }).Done(ctx, [] {}).Wait();
  t.Stop();
  return full && !ctx.Done();
}

base::Result<std::shared_ptr<base::WsConn>> dial(const base::Context& ctx, const std::string& address,
                                                 const std::string& room, const std::string& token,
                                                 base::Clock& clock) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return base::Errorf(T("engine.badurl"), base::Error(parsed.error().message()));
  boost::urls::url u(*parsed);
  if (!token.empty())
    u.params().set("token", token);
  else
    u.params().set("room", room);

  base::WsOptions o;
  o.headers = {{"User-Agent", UserAgent()}};
  o.handshake_timeout = kHandshakeLimit;
  o.dial_timeout = kDialLimit;
  o.read_limit = kRelayReadLimit;
  o.read_timeout = kReadDeadline;
  o.ping_answer_from_write = true;  // a ping may wait behind a window's frames
  o.ping_interval = base::Duration::zero();  // the writer pings
  o.write_timeout = kWriteDeadline;
  o.clock = &clock;
  base::WsRefusal refusal;
  auto c = base::WsConn::Dial(ctx, std::string(u.buffer()), std::move(o), &refusal);
  if (c) return std::shared_ptr<base::WsConn>(std::move(c).value());
  base::Error err = c.error();
  if (refusal.status == 401) return base::Errorf("%w (HTTP 401)", errUnauthorized);
  if (refusal.status != 0) return base::Errorf("%v (HTTP %d)", err, refusal.status);
  return err;
}

base::Error readLoop(Engine& e, const RunArgs& a, base::WsConn& conn) {
  std::function<void(base::Bytes&&)> onFrame;
  if (e.seams.newFrameReader) onFrame = e.seams.newFrameReader(e, a);
  for (;;) {
    auto m = conn.Read();
    if (!m) return m.error() ? m.error() : base::kWsClosed;
    if (m->type == base::WsType::Text)
      e.handleControl(m->data);
    else if (onFrame)
      onFrame(std::move(m->data));
    // Frames are consumed where they are; the storage goes back for the next one.
    conn.Recycle(std::move(m->data));
  }
}

base::Error pump(Engine& e, const RunArgs& a, const std::shared_ptr<base::WsConn>& conn, pendingList& pending) {
  base::Clock& clock = e.clock();
  auto pctx = base::Context::WithCancel(a.ctx);
  base::Ticker ping(clock, kPingEvery);

  // The closer acts when the writer returns; on a stop it gives the writer the time of its
  // close message first, then also ends a write that is stuck.
  auto ended = base::Context::WithCancel(base::Context::Background());
  base::Task closer("连接关闭", [ended, run = a.ctx, conn, &clock] {
    base::Select().Done(ended, [] {}).Done(run, [] {}).Wait();
    if (!ended.Done()) {
      base::Timer grace(clock, kCloseWait);
      base::Select().Done(ended, [] {}).Recv(grace.C(), [](std::optional<base::TimePoint>) {}).Wait();
    }
    conn->Abort();
  });
  auto readErr = std::make_shared<base::Chan<base::Error>>(1);
  base::Task reader("接收循环", [&e, &a, conn, readErr] { readErr->TryPush(readLoop(e, a, *conn)); });

  // Every way out ends the connection and waits for its reader and closer.
  struct cleanup {
    base::Context& ctx;
    base::Context& ended;
    base::Ticker& ping;
    base::Task& closer;
    base::Task& reader;
    ~cleanup() {
      ctx.Cancel();
      ended.Cancel();
      ping.Stop();
      closer.Join();
      reader.Join();
    }
  } atExit{pctx, ended, ping, closer, reader};

  // A write ends once the frame is in the socket's buffer; the relay has read every frame
  // only when it answers a ping written after them. A transfer counts as sent once the
  // answer to a ping written after it is back: answers come in order, so the k-th confirms
  // every transfer before it too, and one ping serves the transfers written back to back.
  // Answers arrive on the connection's thread.
  struct answers {
    std::atomic<uint64_t> upTo{0};
    base::Chan<bool> came{1};
  };
  auto answered = std::make_shared<answers>();
  struct unconfirmed {
    std::shared_ptr<transfer> t;
    uint64_t mark = 0;
  };
  std::deque<unconfirmed> waiting;
  int64_t waitingBytes = 0;
  uint64_t marks = 0;
  // Written since the last ping: its next one confirms them.
  size_t unpinged = 0;
  int64_t unpingedBytes = 0;
  // The transfer being written, and those of the last connection not yet sent again.
  std::shared_ptr<transfer> current;
  pendingList todo;
  todo.swap(pending);
  // Sent before their targets are back (a relay that restarted, a receiver that is still
  // reconnecting), they would only be found offline.
  base::Timer backWait(clock, kTargetsBackWait);
  bool waitedOut = false;
  auto targetsBack = [&](const transfer& t) {
    if (waitedOut || !t.targets) return true;
    if (!e.sawPeerMsg.load()) return false;
    return std::all_of(t.targets->begin(), t.targets->end(), [&](int64_t d) { return e.deviceOnline(d); });
  };

  // A long transfer keeps the relay's pongs coming: a due ping goes between two frames.
  // A short frame (a small file, the last of a large one) is queued as a copy without
  // waiting for its write, to go out with the ping behind it; the window of unconfirmed
  // transfers bounds how many wait. Full frames are written from the caller's storage.
  auto writeFrame = [&](std::span<const uint8_t> frame) -> base::Error {
    if (ping.C().TryPop()) {
      if (base::Error err = conn->Ping()) return err;
    }
    if (frame.size() <= kQueuedFrame) return conn->Post(base::WsType::Binary, base::Bytes(frame.begin(), frame.end()));
    return conn->WriteBinary(frame);
  };

  auto sendRoute = [&](const transfer& t) -> base::Error {
    if (!t.targets) return {};
    e.delivery.trackStart(t);
    // Not waited for: the frames after it are, and fail when it did.
    if (base::Error err = conn->Post(base::WsType::Text, routeFrame(t.id, *t.targets))) {
      e.delivery.trackAbort(t.id);
      return err;
    }
    return {};
  };

  auto afterSend = [&](const transfer& t) {
    if (e.seams.rememberSent) e.seams.rememberSent(e, t);
    if (t.targets) e.delivery.trackSent(t.id, t.bytes);
  };

  // The ping that confirms what was written since the last one.
  auto pingWritten = [&]() -> base::Error {
    if (unpinged == 0) return {};
    const uint64_t k = ++marks;
    unpinged = 0;
    unpingedBytes = 0;
    return conn->PingThen([answered, k](base::Error failed) {
      if (failed) return;
      uint64_t was = answered->upTo.load();
      while (was < k && !answered->upTo.compare_exchange_weak(was, k)) {
      }
      answered->came.TryPush(true);
    });
  };

  // Written whole: the next ping confirms it, sent once a quarter of the window waits for
  // one (so that answers come back before it fills) or when nothing more is ready to go.
  auto written = [&](const std::shared_ptr<transfer>& tp) -> base::Error {
    current.reset();
    waiting.push_back({tp, marks + 1});
    const int64_t bytes = std::max<int64_t>(tp->bytes, 0);
    waitingBytes += bytes;
    unpingedBytes += bytes;
    if (++unpinged >= kUnconfirmedItems / 4 || unpingedBytes >= kUnconfirmedBytes / 4) return pingWritten();
    return {};
  };

  // Reports the transfers whose ping was answered, in the order they were written.
  auto confirm = [&] {
    const uint64_t upTo = answered->upTo.load();
    while (!waiting.empty() && waiting.front().mark <= upTo) {
      std::shared_ptr<transfer> tp = std::move(waiting.front().t);
      waiting.pop_front();
      waitingBytes -= std::max<int64_t>(tp->bytes, 0);
      e.emit(tp->path.empty() ? transferEvent(EvSent, *tp) : streamEvent(EvSent, *tp));
      afterSend(*tp);
    }
  };
  auto room = [&] { return waitingBytes <= kUnconfirmedBytes && waiting.size() < kUnconfirmedItems; };

  auto sendTransfer = [&](const std::shared_ptr<transfer>& tp) -> base::Error {
    const transfer& t = *tp;
    current = tp;
    if (!t.path.empty()) {
      e.emit(streamEvent(EvSendStart, t));
      if (base::Error err = sendRoute(t)) return err;
      streamResult r;
      if (e.seams.sendStream)
        r = e.seams.sendStream(e, a, t, writeFrame);
      else
        r = streamResult{base::Error("file streaming is not available"), true};
      if (r.err && r.fileError) {
        current.reset();
        e.delivery.trackAbort(t.id);
        e.delivery.trackDrop(t.id);  // not retried: no result will come
        Event ev = streamEvent(EvSendFailed, t);
        ev.Bytes = 0;
        ev.Targets.clear();
        e.emit(std::move(ev));
        e.warnKey("", [name = t.name, err = r.err] { return fileReadFailMsg(name, err); });
        return {};
      }
      if (r.err) return r.err;
      return written(tp);
    }
    if (base::Error err = sendRoute(t)) return err;
    const size_t n = t.frames.size();
    size_t left = n;
    int lastPercent = -1;
    for (const auto& f : t.frames) {
      if (--left == 0 && t.beforeLast) t.beforeLast();
      if (base::Error err = writeFrame(f)) return err;
      // A copied file's row follows its frames, as a streamed file's does.
      const int percent = int((n - left) * 100 / n);
      if (t.kind == KindFile && percent != lastPercent) {
        lastPercent = percent;
        Event ev = transferEvent(EvSendProgress, t);
        ev.Bytes = t.bytes * int64_t(n - left) / int64_t(n);
        ev.Percent = percent;
        ev.Targets.clear();
        e.emit(std::move(ev));
      }
    }
    return written(tp);
  };

  // What is written back to back is handed to the connection's thread together.
  auto run = [&]() -> base::Error {
    conn->Hold();
    for (;;) {
      // The last connection's transfers go first, the window and their targets allowing.
      if (!todo.empty() && room() && targetsBack(*todo.front())) {
        auto tp = std::move(todo.front());
        todo.pop_front();
        if (base::Error err = sendTransfer(tp)) return err;
        continue;
      }
      enum { none, readFailed, stopped, confirmed, tick, control, outgoing, peersNoticed } what = none;
      base::Error readFailure;
      std::optional<base::Bytes> msg;
      std::shared_ptr<transfer> next;
      base::Select sel;
      sel.Recv(*readErr,
               [&](std::optional<base::Error> err) {
                 what = readFailed;
                 readFailure = err.value_or(base::kWsClosed);
               })
          .Done(pctx, [&] { what = stopped; })
          .Recv(answered->came, [&](std::optional<bool>) { what = confirmed; })
          .Recv(ping.C(), [&](std::optional<base::TimePoint>) { what = tick; })
          .Recv(*a.ctrl, [&](std::optional<base::Bytes> m) {
            what = control;
            msg = std::move(m);
          });
      if (!todo.empty() && !waitedOut)
        sel.Recv(e.peersNoticed, [&](std::optional<bool>) { what = peersNoticed; })
            .Recv(backWait.C(), [&](std::optional<base::TimePoint>) { waitedOut = true; });
      // A full window takes no new transfer until answers come.
      if (todo.empty() && room())
        sel.Recv(*a.outbound, [&](std::optional<std::shared_ptr<transfer>> t) {
          what = outgoing;
          if (t) next = std::move(*t);
        });
      // Nothing to do at once: what was written gets its ping and goes to the connection's
      // thread before the wait.
      if (sel.Try() < 0) {
        if (base::Error err = pingWritten()) return err;
        conn->Release();
        sel.Wait();
        conn->Hold();
      }
      switch (what) {
        case readFailed:
          return readFailure ? readFailure : base::kWsClosed;
        case stopped:
          conn->Close(1000, {}, kCloseWait);
          return pctx.Err();
        case confirmed:
          confirm();
          break;
        case tick:
          if (base::Error err = conn->Ping()) return err;
          break;
        case control:
          if (msg) {
            if (base::Error err = conn->Post(base::WsType::Text, std::move(*msg))) return err;
          }
          break;
        case outgoing:
          if (next) {
            if (base::Error err = sendTransfer(next)) return err;
          }
          break;
        case peersNoticed:
        case none:
          break;
      }
    }
  };

  base::Error err = run();
  // What the relay confirmed before the end counts; the rest goes again, in order, on the
  // next connection, and its tracks wait for that.
  confirm();
  for (auto& w : waiting) pending.push_back(std::move(w.t));
  if (current) pending.push_back(std::move(current));
  for (auto& t : todo) pending.push_back(std::move(t));
  for (const auto& t : pending)
    if (t->targets) e.delivery.trackAbort(t->id);
  return err;
}

void connect(Engine& e, const RunArgs& a, const relayOptions& opt) {
  base::Clock& clock = e.clock();
  entrancePicker& picker = opt.picker ? *opt.picker : defaultPicker();
  base::Duration delay = kBackoffFirst;
  int failures = 0;
  pendingList pending;
  bool reconnect = false;
  taskSet probes;
  // Transfers left pending when the run ends are not sent again.
  struct dropPending {
    Engine& e;
    pendingList& pending;
    ~dropPending() {
      for (const auto& t : pending)
        if (t->targets) e.delivery.trackDrop(t->id);
    }
  } atExit{e, pending};

  while (!a.ctx.Done()) {
    e.setStatus(StatusConnecting);
    auto picked = picker.Pick(a.ctx, a.cfg.ServerURL);
    if (picked.changed && !picked.results.empty()) logRoute(e, picked.url, picked.results);

    auto dialed = dial(a.ctx, picked.url, a.room, a.cfg.Token, clock);
    if (!dialed) {
      base::Error err = dialed.error();
      picker.Invalidate();
      if (a.ctx.Done()) {
        e.setStatus(StatusOff);
        return;
      }
      if (err.Is(errUnauthorized)) {
        Event ev;
        ev.Kind = EvAuthLost;
        ev.Text = T("engine.authlost");
        e.emit(std::move(ev));
        e.setStatus(StatusOff);
        return;
      }
      int n = ++failures;
      if (n == 1) {
        e.log("%s", Tf("engine.dialfailed", err, delay));
        std::string hint = netHint(err);
        if (!hint.empty()) e.log("%s", hint);
      } else if (n % 5 == 0) {
        e.log("%s", Tf("engine.dialfailed.again", n));
      }
      if (n >= 2) {
        e.setStatus(StatusRetrying);
        if (n == 2) e.warnKey("engine.cantreach");
      }
      if (!sleepCtx(a.ctx, delay, clock)) {
        e.setStatus(StatusOff);
        return;
      }
      delay = std::min<base::Duration>(2 * delay, kBackoffMax);
      continue;
    }

    std::shared_ptr<base::WsConn> conn = std::move(dialed).value();
    const base::TimePoint connectedAt = clock.Now();
    e.peers = 0;
    e.sawPeerMsg = false;
    e.serverRoutes = false;
    e.online = true;
    e.setStatus(StatusWaiting);
    if (!a.room.empty())
      e.log("%s", Tf("engine.connected", picked.url, base::ConnectionTag()));
    else
      e.log("%s", Tf("engine.connected.acct", picked.url, maskPhone(a.cfg.Phone)));
    probes.add("配对探测", [&e, run = a.ctx] { e.assumePairedIfServerSilent(run); });

    auto link = base::Context::WithCancel(a.ctx);
    auto switchTo = std::make_shared<switchHolder>();
    base::Task recheck;
    if (picker.Unsure()) {
      recheck = base::Task("入口复查", [&e, &picker, link, conn, switchTo, url = picked.url] {
        auto better = picker.Recheck(link, url, kRecheckEvery);
        if (better.url.empty()) return;
        logRoute(e, better.url, better.results);
        switchTo->set(better.url);
        conn->Abort();
      });
    }

    // The relay may have held what the last connection sent for its targets when it went:
    // what has its receipts to come goes again ahead of what it did not confirm.
    if (reconnect) {
      pendingList again = unansweredAgain(e, a);
      for (auto& t : pending) again.push_back(std::move(t));
      pending.swap(again);
    }
    reconnect = true;
    base::Error err = pump(e, a, conn, pending);
    link.Cancel();
    e.online = false;
    recheck.Join();
    conn.reset();

    if (a.ctx.Done()) {
      e.setStatus(StatusOff);
      e.log("%s", T("engine.stopped"));
      return;
    }
    if (switchTo->has()) {
      e.setStatus(StatusConnecting);
      failures = 0;
      continue;
    }
    base::Duration wait = clock.Since(connectedAt) >= kLongLived ? kBackoffFirst : delay;
    e.setStatus(StatusConnecting);
    e.log("%s", Tf("engine.dropped", err, wait));
    if (!sleepCtx(a.ctx, wait, clock)) {
      e.setStatus(StatusOff);
      return;
    }
    delay = std::min<base::Duration>(2 * wait, kBackoffMax);
    failures = 1;
  }
  e.setStatus(StatusOff);
}

}  // namespace tandril
