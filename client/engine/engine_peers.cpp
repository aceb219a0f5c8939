/*
 * Takes the server's JSON control messages and keeps the engine's picture of who is online, which
 * roles devices hold and how voice is set. A "peers" message is parsed whole, then applied in
 * order: presence, own id and roles, voice, then the status drawn from them; "routed" and "ack" go
 * on to delivery. The presence queries read that stored state back, the online map under its own
 * mutex. Until a notice arrives, a timed probe can stand in for it by assuming one peer.
 */
#include "client/engine/engine_peers.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "client/engine/engine.h"
#include "client/engine/engine_route.h"

namespace tandril {

namespace {

std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// All or nothing: one field that fails to read rejects the notice, so no half-read state is
// applied. An absent number counts as 0 and an absent flag as false.
std::pair<peersNotice, bool> parsePeersNotice(std::span<const uint8_t> msg) {
  auto doc = base::Parse(asText(msg));
  if (!doc || !doc->is_object()) return {peersNotice{}, false};
  const auto& j = *doc;
  auto t = base::GetOptional<std::string>(j, "t");
  if (!t || t->value_or("") != "peers") return {peersNotice{}, false};

  peersNotice n;
  bool ok = true;
  auto num = [&](std::string_view key, int64_t& out) {
    auto v = base::GetOptional<int64_t>(j, key);
    if (!v) ok = false;
    else out = v->value_or(0);
  };
  auto flag = [&](std::string_view key, bool& out) {
    auto v = base::GetOptional<bool>(j, key);
    if (!v) ok = false;
    else out = v->value_or(false);
  };
  // Keeps an absent list apart from an empty one; handlePeersNotice falls back to the single id
  // only when the list is absent.
  auto list = [&](std::string_view key, std::optional<DeviceIDs>& out) {
    auto v = base::GetOptional<DeviceIDs>(j, key);
    if (!v) ok = false;
    else out = *v;
  };
  num("n", n.n);
  list("online", n.online);
  num("you", n.you);
  num("sender", n.sender);
  num("receiver", n.receiver);
  list("receivers", n.receivers);
  list("senders", n.senders);
  num("vs", n.vs);
  num("vr", n.vr);
  flag("von", n.von);
  flag("dx", n.dx);
  num("joined", n.joined);
  num("renamed", n.renamed);
  if (!ok || n.n < 0) return {peersNotice{}, false};
  return {std::move(n), true};
}

void Engine::handleControl(std::span<const uint8_t> msg) {
  auto doc = base::Parse(asText(msg));
  if (!doc || !doc->is_object()) return;
  auto t = base::GetOptional<std::string>(*doc, "t");
  if (!t || !*t) return;
  const std::string& kind = **t;
  if (kind == "peers") {
    auto [n, ok] = parsePeersNotice(msg);
    if (ok) handlePeersNotice(n);
    return;
  }
  if (kind == "routed" || kind == "ack") {
    auto f = parseCtrlFrame(msg);
    if (!f) return;
    if (kind == "routed")
      delivery.handleRouted(*f);
    else
      delivery.handleAck(*f);
  }
}

void Engine::handlePeersNotice(const peersNotice& n) {
  // The parser has refused negatives, so only the top needs a clamp: 3,000,000,000 becomes
  // 2,147,483,647.
  peers = int32_t(std::min<int64_t>(n.n, std::numeric_limits<int32_t>::max()));
  {
    // Built before the lock and swapped in, so readers wait only for the swap. A notice without
    // the list leaves nobody online.
    std::map<int64_t, bool> ids;
    for (int64_t id : n.online.value_or(DeviceIDs{})) ids[id] = true;
    std::lock_guard<std::mutex> l(onlineMu);
    onlineIDs.swap(ids);
  }
  // After the list: who reads the flag finds this notice's devices.
  sawPeerMsg = true;
  peersNoticed.TryPush(true);

  bool changed = false;
  if (n.you != 0 && n.you != myDev.load()) {
    myDev = n.you;
    changed = true;
  }
  // Without an own id the known roles stay. Otherwise a list wins over the single id: receiver 5
  // and no receivers gives {5}, while an empty list clears them.
  if (n.you != 0) {
    DeviceIDs receivers, senders;
    if (n.receivers) {
      receivers = *n.receivers;
      serverRoutes = true;
    } else if (n.receiver != 0) {
      receivers = {n.receiver};
    }
    if (n.senders)
      senders = *n.senders;
    else if (n.sender != 0)
      senders = {n.sender};
    bool duplex = n.dx && !senders.empty() && !receivers.empty();
    auto [first, curRecv, me] = Roles();
    (void)first;
    (void)me;
    if (senders != Senders() || receivers != curRecv || duplex != Duplex()) {
      SetRolesDuplex(senders, receivers, duplex);  // also re-derives the mode
      changed = true;
    }
  }
  if (changed) {
    applyMode();
    // Read back after applyMode, so the event carries the stored roles, not the notice's fields.
    auto [first, receivers, me] = Roles();
    Event ev;
    ev.Kind = EvRoles;
    ev.Sender = first;
    ev.Receiver = receivers.empty() ? 0 : receivers.front();
    ev.You = me;
    ev.Receivers = std::move(receivers);
    ev.Senders = Senders();
    ev.Duplex = Duplex();
    emit(std::move(ev));
  }
  if (n.you != 0) {
    VoiceState v;
    v.Sender = n.vs;
    v.Receiver = n.vr;
    v.On = n.von;
    bool voiceChanged;
    {
      // Compared and replaced under one lock; the event goes out after it is released.
      std::lock_guard<std::mutex> l(voiceMu);
      voiceChanged = voice.Sender != v.Sender || voice.Receiver != v.Receiver || voice.On != v.On;
      voice = v;
    }
    if (voiceChanged) {
      Event ev;
      ev.Kind = EvVoice;
      ev.Voice = v;
      emit(std::move(ev));
    }
  }
  // myDev is already updated, so a notice with you 7 and joined 7 reports no join.
  if (n.joined != 0 && n.joined != myDev.load()) {
    Event ev;
    ev.Kind = EvJoined;
    ev.Joined = n.joined;
    emit(std::move(ev));
  }
  if (n.renamed != 0) {
    Event ev;
    ev.Kind = EvRenamed;
    emit(std::move(ev));
  }
  // Comes last because hasPeer reads the roles and online ids stored above.
  setStatus(hasPeer() ? StatusOnline : StatusWaiting);
}

bool Engine::deviceOnline(int64_t id) const {
  if (id == 0) return false;
  std::lock_guard<std::mutex> l(onlineMu);
  auto it = onlineIDs.find(id);
  return it != onlineIDs.end() && it->second;
}

bool Engine::hasPeer() const {
  auto [first, receivers, me] = Roles();
  bool sender = isSender(me);
  // With roles still unknown, or a sender without receivers, the bare count decides; it must
  // exceed 1.
  if ((first == 0 && receivers.empty()) || me == 0 || (sender && receivers.empty())) return peers.load() > 1;
  // Tested before the receiver role, so a device holding both is judged by its receivers alone.
  if (sender) return std::any_of(receivers.begin(), receivers.end(), [&](int64_t r) { return deviceOnline(r); });
  if (isReceiver(me)) {
    DeviceIDs senders = Senders();
    return std::any_of(senders.begin(), senders.end(), [&](int64_t s) { return deviceOnline(s); });
  }
  return false;
}

std::tuple<int, int, bool> Engine::PeerSummary() const {
  auto [first, receivers, me] = Roles();
  (void)first;
  (void)me;
  int up = int(std::count_if(receivers.begin(), receivers.end(), [&](int64_t r) { return deviceOnline(r); }));
  DeviceIDs senders = Senders();
  bool senderUp = std::any_of(senders.begin(), senders.end(), [&](int64_t s) { return deviceOnline(s); });
  return {up, int(receivers.size()), senderUp};
}

std::map<int64_t, bool> Engine::OnlineIDs() const {
  std::lock_guard<std::mutex> l(onlineMu);
  return onlineIDs;
}

// Claims absence only once a notice has been seen; any other result resets nopeerWarned.
bool Engine::peerAbsent() {
  bool absent = online.load() && sawPeerMsg.load() && !hasPeer();
  if (!absent) nopeerWarned = false;
  return absent;
}

void Engine::assumePairedIfServerSilent(const base::Context& run) {
  base::Timer t(clock(), kPairingProbe);
  bool fired = false;
  base::Select().Recv(t.C(), [&](std::optional<base::TimePoint>) { fired = true; }).Done(run, [] {}).Wait();
  if (!fired || sawPeerMsg.load() || run.Done()) return;
  // Just enough for hasPeer's count test (2 > 1); sawPeerMsg stays false, so peerAbsent still
  // reports nothing.
  peers = 2;
  setStatus(StatusOnline);
}

}  // namespace tandril
