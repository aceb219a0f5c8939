/*
 * Passes WebSocket messages between the connections of a group: the devices of one account, or
 * whoever named the same room. serve picks the group from the request; run makes the handshake on
 * the caller's thread, posts join and waits there until the member has ended. Joins, limit checks
 * and account changes run on one io thread, so they use the groups without a lock. Binary messages
 * follow a route announced by a text message, or go to the rest of the group. A sender is held
 * while its targets or group have too much queued, and released as the queues drain.
 */
#include "devservice/relay.h"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <iostream>
#include <set>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "devservice/relay_ws.h"

namespace devservice {

namespace {

constexpr size_t kFrameHeader = 59;  // clear header of a client frame
constexpr uint8_t kFlagLast = 0x01;
constexpr size_t kMaxRoutes = 256;      // open routes of one sender
constexpr size_t kMaxAckRoutes = 4096;  // transfers whose receipts are still forwarded

// Reads bytes 3 to 10 as a big-endian number, so the caller must have checked the length. The cast
// to uint8_t keeps a byte such as 0xFF from being sign-extended over the bits already read.
uint64_t frameID(const std::string& f) {
  uint64_t id = 0;
  for (size_t i = 3; i < 11; i++) id = id << 8 | uint8_t(f[i]);
  return id;
}

std::optional<uint64_t> parseID(const std::string& hex) {
  auto b = base::FromHex(hex);
  // Exactly 16 hex digits are wanted; "0000000000000102" gives 258, the same number frameID reads
  // from those eight bytes.
  if (!b || b->size() != 8) return std::nullopt;
  uint64_t id = 0;
  for (uint8_t c : *b) id = id << 8 | c;
  return id;
}

std::string jsonText(const nlohmann::json& j) { return base::Dump(j); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component with %XX and '+' decoded.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, an 'A'. A '%' without two hex digits after it is copied as it
      // stands.
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of a query parameter of a request target; empty when absent.
std::string queryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    // Names are decoded before they are compared, and the first match wins: "?room=a+b&room=c"
    // gives "a b" for room.
    if (unescape(part.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
  }
  return "";
}

}  // namespace

Relay::~Relay() {
  std::thread io;
  {
    std::lock_guard<std::mutex> l(ioMu_);
    work_.reset();
    if (ioc_) ioc_->stop();
    io.swap(io_);
  }
  // Joined with ioMu_ released: a handler still running on the io thread may call post, which
  // takes that lock, and the two would wait for each other. Once the thread has ended, groups_ can
  // be walked from here.
  if (io.joinable()) io.join();
  for (auto& [name, g] : groups_)
    for (auto& m : g.members) {
      if (m->watch) m->watch->Stop();
      m->markEnded();
    }
}

void Relay::ensureIo(asio::io_context& ioc) {
  std::lock_guard<std::mutex> l(ioMu_);
  if (ioc_) return;
  ioc_ = &ioc;
  // The guard keeps run from returning while no handler is pending. The first connection's context
  // is kept for the relay's whole life.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioc.get_executor());
  io_ = std::thread([&ioc] {
    // An exception from a handler leaves run, which may then simply be called again; a normal
    // return means the context was stopped or has no work left.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::cerr << "devservice: relay: " << e.what() << "\n";
      }
    }
  });
}

void Relay::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(ioMu_);
  // Before the first connection, and once the destructor has begun, fn is dropped. asio::post
  // never runs fn inside the call, so a handler may itself post without taking ioMu_ twice.
  if (!ioc_ || !work_) return;
  asio::post(*ioc_, std::move(fn));
}

void Relay::serve(Upgrade& up) {
  std::string_view target(up.req.target);
  std::string token = queryParam(target, "token");
  std::string room = queryParam(target, "room");
  std::string group;
  int64_t account = 0, device = 0;
  if (!token.empty()) {
    auto s = store_->Authenticate(token);
    if (!s) {
      Refuse(up, 401, "unauthorized");
      return;
    }
    account = s->account_id;
    device = s->device_id;
    // The prefixes keep apart a room named "1001" and the account with id 1001. A token takes
    // precedence: a bad one is refused even when a room is given as well.
    group = "a:" + std::to_string(account);
  } else if (!room.empty()) {
    group = "r:" + room;
  } else {
    Refuse(up, 400, "token or room required");
    return;
  }
  bool isRoom = token.empty();
  auto& ioc = static_cast<asio::io_context&>(asio::query(
      up.tls ? up.tls->get_executor() : up.plain->get_executor(), asio::execution::context));
  auto ws = up.tls ? base::AcceptedTlsWsStream(std::move(*up.tls)) : base::AcceptedPlainWsStream(std::move(*up.plain));
  run(std::move(ws), ioc, up.raw, group, up.peer, isRoom, account, device);
}

void Relay::run(std::unique_ptr<base::WsStream> ws, asio::io_context& ioc, const BeastRequest& req,
                const std::string& group, const std::string& peer, bool room, int64_t account, int64_t device) {
  auto m = std::make_shared<WsMember>(std::move(ws), this);
  // The upgrade needs only the request's head.
  if (m->ws->Accept(boost::beast::websocket::request_type(req.base()), kReadLimit, std::chrono::seconds(30))) return;
  m->group = group;
  m->peer = peer;
  m->room = room;
  m->account = account;
  m->device = device;
  // The switch is read as the connection opens. With no_pong on, join does not start reading this
  // member, and the idle limit does not apply to it.
  m->reading = !noPong_.load();
  ensureIo(ioc);
  const int fd = m->fd();
  post([self = shared_from_this(), m] { self->join(m); });

  std::unique_lock<std::mutex> l(m->mu);
  while (!m->ended) {
    m->cv.wait_for(l, std::chrono::milliseconds(100));
    if (m->ended || (m->reading && !m->unread)) continue;
    // A connection that is not read (never, or while it is held) learns of its end only here.
    l.unlock();
    pollfd p{fd, POLLRDHUP, 0};
    // With a timeout of 0 poll only looks, so the 100 ms wait above sets the pace. POLLRDHUP tells
    // that the peer closed its side even while unread data is waiting. The stop is posted so that
    // it runs on the io thread.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP))) post([m] { m->stop(); });
    l.lock();
  }
}

void Relay::join(const std::shared_ptr<Member>& m) {
  groups_[m->group].members.push_back(m);
  m->joined = true;
  m->heardAt = m->drainedAt = clock_.Now();
  // The first check comes when the shorter limit could first be reached; checkLimits then sets
  // each following one.
  watch(*m, std::min(limits_.idle, limits_.drain));
  members_++;
  if (!m->room) store_->Connected(m->device);
  // Reading starts after the member is in its group, because onMessage discards what arrives for a
  // group it cannot find.
  if (m->reading) m->startReading();
  notifyPeers(m->group, 0, 0);
}

void Relay::leave(Member& m) {
  auto it = groups_.find(m.group);
  if (it == groups_.end()) return;
  auto& ms = it->second.members;
  auto pos = std::find_if(ms.begin(), ms.end(), [&](const auto& p) { return p.get() == &m; });
  // A second call for the same member ends here, so the counters and the store's connection count
  // go down once per join.
  if (pos == ms.end()) return;
  std::shared_ptr<Member> keep = *pos;  // alive until the end of this call
  ms.erase(pos);
  m.joined = false;
  if (m.watch) m.watch->Stop();
  m.watch.reset();
  // Held first: whoever sees the member gone sees it no longer held.
  if (m.held) {
    m.held = false;
    held_--;
  }
  members_--;
  if (!m.room) store_->Disconnected(m.device);
  if (ms.empty()) {
    // The group is about to go, and queuedChanged returns early for a group it cannot find.
    // Without this step the group would count as busy for good and shrink the share of the others.
    if (it->second.queued > 0) busyGroups_--;
    groups_.erase(it);
    budgetHeld_.erase(m.group);
    return;
  }
  notifyPeers(m.group, 0, 0);
}

void Relay::sendTo(const std::shared_ptr<Member>& m, bool text, std::string data) {
  auto msg = std::make_shared<outMsg>();
  msg->text = text;
  msg->data = std::move(data);
  m->send(std::move(msg));
}

void Relay::notifyPeers(const std::string& group, int64_t joined, int64_t renamed) {
  if (noPeers_.load()) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  auto members = it->second.members;  // sending may make members leave
  if (members.empty()) return;
  if (members.front()->room) {
    nlohmann::json n{{"t", "peers"}, {"n", members.size()}};
    std::string text = jsonText(n);
    for (auto& m : members) sendTo(m, true, text);
    return;
  }
  // Counts devices, not connections: with 5001 connected twice and 5002 once, n is 2, while three
  // messages go out, each with its own "you".
  std::set<int64_t> devices;
  for (auto& m : members) devices.insert(m->device);
  RolesRecord roles = store_->Roles(members.front()->account).value_or(RolesRecord{});
  nlohmann::json base{
      {"t", "peers"},
      {"n", devices.size()},
      {"online", std::vector<int64_t>(devices.begin(), devices.end())},
      {"senders", roles.senders},
      {"receivers", roles.receivers},
      {"sender", roles.senders.empty() ? 0 : roles.senders.front()},
      {"receiver", roles.receivers.empty() ? 0 : roles.receivers.front()},
      {"dx", roles.duplex},
      {"vs", roles.voice_sender},
      {"vr", roles.voice_receiver},
      {"von", roles.voice_on},
  };
  if (joined) base["joined"] = joined;
  if (renamed) base["renamed"] = renamed;
  for (auto& m : members) {
    nlohmann::json n = base;
    n["you"] = m->device;
    sendTo(m, true, jsonText(n));
  }
}

void Relay::onMessage(Member& m, bool text, std::string data) {
  auto git = groups_.find(m.group);
  if (git == groups_.end()) return;
  groupState& g = git->second;
  if (text) {
    if (!m.room) onText(m, g, data);
    return;
  }

  // A negative count means off. With 2, two binary messages pass, from whichever members, and the
  // third is discarded and ends its sender's connection; the switch then turns itself off.
  int64_t left = dropLeft_.load();
  if (left == 0) {
    dropLeft_ = -1;
    m.stop();
    return;
  }
  if (left > 0) dropLeft_ = left - 1;

  if (!m.room) store_->AddTraffic(m.device, int64_t(data.size()));
  // One message object is shared by the queues of all its targets, so it must not be changed once
  // sent.
  auto msg = std::make_shared<outMsg>();
  msg->data = std::move(data);
  if (!m.room && msg->data.size() >= kFrameHeader) {
    uint64_t id = frameID(msg->data);
    auto r = m.routes.find(id);
    if (r != m.routes.end()) {
      std::vector<std::shared_ptr<Member>> targets;
      for (auto& w : r->second)
        if (auto t = w.lock()) targets.push_back(std::move(t));
      // Targets are collected first, so the last frame still reaches them although its route goes
      // now. A route with no target left also ends in the return below: its frames go nowhere
      // rather than to the whole group.
      if (uint8_t(msg->data[2]) & kFlagLast) m.routes.erase(r);
      for (auto& t : targets) t->send(msg);
      holdIfFull(m, targets);
      return;
    }
  }
  // Sending can make members leave and even remove the group, so g is not used after the loop and
  // holdIfFull looks the group up again.
  auto members = g.members;
  for (auto& o : members)
    if (o.get() != &m) o->send(msg);
  holdIfFull(m, members);
}

void Relay::holdIfFull(Member& m, const std::vector<std::shared_ptr<Member>>& targets) {
  for (auto& t : targets)
    if (t.get() != &m && t->queued() > kHoldAt) m.waitingOn.push_back(t);
  auto git = groups_.find(m.group);
  // The flag keeps a sender from entering budgetWait twice while it waits for the group to get
  // back under its share.
  if (git != groups_.end() && git->second.queued > share() && !m.waitingOnBudget) {
    m.waitingOnBudget = true;
    git->second.budgetWait.push_back(m.weak_from_this());
    budgetHeld_.insert(m.group);
  }
  // A member already held just gathers further reasons to wait; held_ counts it once.
  if (m.held || (m.waitingOn.empty() && !m.waitingOnBudget)) return;
  m.held = true;
  held_++;
  m.hold();
}

void Relay::release(Member& m) {
  if (!m.held) return;
  // A target stops counting when it is gone or its queue is down to half of kHoldAt. The gap
  // between the two marks keeps a sender from being held and resumed with each message around the
  // limit.
  std::erase_if(m.waitingOn, [](const std::weak_ptr<Member>& w) {
    auto t = w.lock();
    return !t || t->queued() <= kHoldAt / 2;
  });
  if (!m.waitingOn.empty() || m.waitingOnBudget) return;
  m.held = false;
  held_--;
  m.heardAt = clock_.Now();  // what it sent meanwhile waits unread
  m.resume();
}

void Relay::releaseGroup(const std::string& group) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  auto members = it->second.members;
  for (auto& o : members) release(*o);
}

// The budget is split evenly among the groups with bytes queued: 1000 bytes over four such groups
// give 250 each. The max avoids a division by zero when no group is busy.
size_t Relay::share() const { return size_t(budget_.load()) / std::max<size_t>(busyGroups_, 1); }

void Relay::queuedChanged(Member& m, size_t before, int64_t delta) {
  queued_ = queued_.load() + delta;
  // The drain time restarts when bytes leave or when an empty queue gets its first ones. Adding to
  // a queue that is stuck must not restart it, or a steady sender would keep a dead member alive.
  if (delta < 0 || before == 0) m.drainedAt = clock_.Now();
  auto git = groups_.find(m.group);
  if (git == groups_.end()) return;
  groupState& g = git->second;
  const bool wasBusy = g.queued > 0;
  g.queued = size_t(int64_t(g.queued) + delta);
  const bool busy = g.queued > 0;
  if (busy && !wasBusy) busyGroups_++;
  if (wasBusy && !busy) busyGroups_--;
  if (delta >= 0) return;
  // Acts just on the step across the half mark. If kHoldAt were 100, going from 60 to 40 would
  // release senders, and going on from 40 to 20 would not try again.
  if (before > kHoldAt / 2 && before - size_t(-delta) <= kHoldAt / 2) releaseGroup(m.group);
  if (busy) {
    releaseBudget(m.group);
    return;
  }
  // One group fewer shares the budget: every held group's share grew.
  auto held = budgetHeld_;
  // Walks a copy, since releaseBudget erases names from budgetHeld_.
  for (const auto& name : held) releaseBudget(name);
}

void Relay::releaseBudget(const std::string& group) {
  auto it = groups_.find(group);
  if (it == groups_.end()) {
    budgetHeld_.erase(group);
    return;
  }
  if (it->second.budgetWait.empty() || it->second.queued > share() / 2) return;
  // The list is taken out before anyone resumes, because a resumed sender may fill the group again
  // and put itself back on it.
  auto waiting = std::move(it->second.budgetWait);
  it->second.budgetWait.clear();
  budgetHeld_.erase(group);
  for (auto& w : waiting)
    if (auto s = w.lock()) {
      // Cleared first, since release does nothing while it is set. The member may still stay held
      // for a slow target.
      s->waitingOnBudget = false;
      release(*s);
    }
}

void Relay::watch(Member& m, base::Duration d) {
  // Weak pointers, so a pending timer keeps neither the relay nor the member alive. The callback
  // only posts; the limits are checked on the io thread, where the members change.
  std::weak_ptr<Relay> wr = weak_from_this();
  std::weak_ptr<Member> wm = m.weak_from_this();
  m.watch = clock_.AfterFunc(d, [wr, wm] {
    if (auto r = wr.lock())
      r->post([wr, wm] {
        auto r = wr.lock();
        auto m = wm.lock();
        if (r && m) r->checkLimits(*m);
      });
  });
}

void Relay::checkLimits(Member& m) {
  // A check posted before the member left can still run afterwards; it must not set a new timer.
  if (!m.joined) return;
  const base::TimePoint now = clock_.Now();
  // Even with nothing queued the next check is at most one drain limit away, since the queue may
  // start to fill at once. Silence can bring it closer: with an idle limit of 90 s and 60 s of
  // silence, 30 s remain.
  base::Duration next = limits_.drain;
  if (m.reading && !m.held) {
    const base::Duration silent = now - m.heardAt;
    if (silent >= limits_.idle) {
      std::cerr << "devservice: relay: " << m.peer << " sent nothing, not even a ping, in "
                << base::DurationString(silent) << "; closed\n";
      m.stop();
      return;
    }
    next = std::min(next, limits_.idle - silent);
  }
  if (const size_t waiting = m.queued()) {
    const base::Duration stuck = now - m.drainedAt;
    if (stuck >= limits_.drain) {
      std::cerr << "devservice: relay: " << m.peer << " took none of the " << waiting << " bytes waiting for it in "
                << base::DurationString(stuck) << "; dropped\n";
      m.stop();
      return;
    }
    next = std::min(next, limits_.drain - stuck);
  }
  watch(m, next);
}

void Relay::onText(Member& m, groupState& g, const std::string& data) {
  auto doc = base::Parse(data);
  if (!doc || !doc->is_object()) return;
  auto t = base::GetOptional<std::string>(*doc, "t");
  if (!t || !*t) return;
  auto x = base::GetOptional<std::string>(*doc, "x");
  std::optional<uint64_t> id = x && *x ? parseID(**x) : std::nullopt;
  if (!id) return;

  if (**t == "route") {
    // The route is neither stored nor answered, so the transfer's frames go to the whole group.
    if (withholdRouted_.load()) return;
    auto to = base::GetOptional<std::vector<int64_t>>(*doc, "to");
    if (!to) return;
    std::vector<int64_t> sent, offline;
    std::vector<std::weak_ptr<Member>> reached;
    for (int64_t d : to->value_or(std::vector<int64_t>{})) {
      bool found = false;
      for (auto& o : g.members) {
        // The announcing connection is skipped, so its own device counts as offline unless it has
        // another one. A device with several connections is listed once in sent, and each of them
        // gets the frames.
        if (o.get() == &m || o->device != d) continue;
        reached.push_back(o);
        found = true;
      }
      (found ? sent : offline).push_back(d);
    }
    // Keeps the sender at 256 routes at most. Frames of a route dropped here go to the whole group
    // from then on.
    if (m.routes.size() >= kMaxRoutes) m.routes.erase(m.routes.begin());
    m.routes[*id] = std::move(reached);
    // A repeated id is not queued again, so ackOrder and ackTo hold the same ids. The 4097th id
    // pushes out the oldest, whose receipts are then no longer forwarded.
    if (!g.ackTo.count(*id)) {
      g.ackOrder.push_back(*id);
      if (g.ackOrder.size() > kMaxAckRoutes) {
        g.ackTo.erase(g.ackOrder.front());
        g.ackOrder.pop_front();
      }
    }
    g.ackTo[*id] = m.device;
    nlohmann::json reply{{"t", "routed"}, {"x", **x}, {"sent", sent}, {"offline", offline}};
    sendTo(m.shared_from_this(), true, jsonText(reply));
    return;
  }
  if (**t == "ack") {
    auto it = g.ackTo.find(*id);
    if (it == g.ackTo.end()) return;
    // The device's newest connection: a sender that reconnected since it announced the
    // transfer takes the receipt on its new one.
    std::shared_ptr<Member> sender;
    for (auto o = g.members.rbegin(); o != g.members.rend() && !sender; ++o)
      if ((*o)->device == it->second) sender = *o;
    if (!sender) return;
    nlohmann::json fwd = std::move(*doc);
    // Overwrites whatever "from" the client wrote with the device its token belongs to.
    fwd["from"] = m.device;
    sendTo(sender, true, jsonText(fwd));
  }
}

void Relay::onChange(const AccountChange& c) {
  std::weak_ptr<Relay> w = weak_from_this();
  // The store calls its hooks on the thread that made the change, so the work moves to the io
  // thread. By then notifyPeers reads the roles afresh and sends the current ones.
  post([w, c] {
    auto self = w.lock();
    if (!self) return;
    std::string group = "a:" + std::to_string(c.account_id);
    switch (c.kind) {
      case AccountChange::Kind::kRoles:
      case AccountChange::Kind::kVoice:
        self->notifyPeers(group, 0, 0);
        break;
      case AccountChange::Kind::kJoinedReceiver:
        self->notifyPeers(group, c.device_id, 0);
        break;
      case AccountChange::Kind::kDevices: {
        auto acct = self->store_->Account(c.account_id);
        // kDevices stands for a rename as well as a removal; whether the store still has the
        // device tells which.
        bool present = acct && std::any_of(acct->devices.begin(), acct->devices.end(),
                                           [&](const DeviceRecord& d) { return d.id == c.device_id; });
        if (present) {
          self->notifyPeers(group, 0, c.device_id);
          break;
        }
        // A removed device loses its connections.
        auto it = self->groups_.find(group);
        if (it == self->groups_.end()) break;
        auto members = it->second.members;
        for (auto& m : members)
          if (m->device == c.device_id) m->stop();
        break;
      }
    }
  });
}

Response Relay::switches(const Request& req) {
  if (req.method == "POST") {
    auto doc = base::Parse(req.body);
    if (!doc || !doc->is_object()) return Server::Text(req, 400, "want a JSON object\n");
    auto drop = base::GetOptional<int64_t>(*doc, "drop_after");
    auto nopong = base::GetOptional<bool>(*doc, "no_pong");
    auto withhold = base::GetOptional<bool>(*doc, "withhold_routed");
    auto nopeers = base::GetOptional<bool>(*doc, "no_peers");
    auto limit = base::GetOptional<int64_t>(*doc, "queue_limit");
    auto budget = base::GetOptional<int64_t>(*doc, "budget");
    // All values are checked before the first is applied, so a request with one bad value changes
    // nothing.
    for (const base::Error& e :
         {drop.error(), nopong.error(), withhold.error(), nopeers.error(), limit.error(), budget.error()})
      if (e) return Server::Text(req, 400, e.Text() + "\n");
    if (*drop) dropLeft_ = **drop < 0 ? -1 : **drop;
    if (*nopong) noPong_ = **nopong;
    if (*withhold) withholdRouted_ = **withhold;
    if (*nopeers) noPeers_ = **nopeers;
    // Zero or less brings back the built-in limit; a value left out keeps the current one.
    if (*limit) queueLimit_ = **limit > 0 ? **limit : int64_t(kMaxQueued);
    if (*budget) budget_ = **budget > 0 ? **budget : int64_t(kBudget);
  }
  nlohmann::json state{{"drop_after", dropLeft_.load()},
                       {"no_pong", noPong_.load()},
                       {"withhold_routed", withholdRouted_.load()},
                       {"no_peers", noPeers_.load()},
                       {"queue_limit", queueLimit_.load()},
                       {"budget", budget_.load()},
                       {"members", members_.load()},
                       {"queued", queued_.load()},
                       {"held", held_.load()}};
  return Server::Text(req, 200, jsonText(state) + "\n", "application/json");
}

std::shared_ptr<Relay> RegisterRelay(Server& srv, std::shared_ptr<AccountStore> store, RelayLimits limits,
                                     base::Clock* clock) {
  auto relay = std::make_shared<Relay>(store, limits, clock);
  // The store keeps this hook and the relay keeps the store, so a strong pointer would form a
  // cycle and neither would be freed. The server's handlers below do hold the relay.
  std::weak_ptr<Relay> w = relay;
  store->OnChange([w](const AccountChange& c) {
    if (auto r = w.lock()) r->onChange(c);
  });
  srv.HandleUpgrade("/ws", [relay](Upgrade& up) { relay->serve(up); });
  srv.Handle("", "/test/relay", [relay](const Request& req) { return relay->switches(req); });
  return relay;
}

}  // namespace devservice
