// The relay's control messages and "peers" notices, through the engine's control dispatch.
// The input is a list of messages separated by NUL bytes. A message that neither parser
// takes changes nothing (roles, this device, presence, voice pairing, no report), and a
// receipt nothing but the relay's routing mark without a transfer of its own; a notice
// that is taken sets what it says, and the same notice again reports nothing new.
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "client/engine/engine.h"
#include "client/engine/engine_peers.h"
#include "client/engine/engine_route.h"

namespace {

using namespace tandril;

struct snapshot {
  std::tuple<int64_t, DeviceIDs, int64_t> roles;
  DeviceIDs senders;
  bool duplex = false;
  std::map<int64_t, bool> online;
  int32_t peers = 0;
  bool sawPeerMsg = false;
  bool serverRoutes = false;
  VoiceState voice;
  bool operator==(const snapshot& o) const {
    return roles == o.roles && senders == o.senders && duplex == o.duplex && online == o.online &&
           peers == o.peers && sawPeerMsg == o.sawPeerMsg && serverRoutes == o.serverRoutes &&
           voice.Sender == o.voice.Sender && voice.Receiver == o.voice.Receiver && voice.On == o.voice.On;
  }
};

snapshot take(Engine& e) {
  snapshot s;
  s.roles = e.Roles();
  s.senders = e.Senders();
  s.duplex = e.Duplex();
  s.online = e.OnlineIDs();
  s.peers = e.peers.load();
  s.sawPeerMsg = e.sawPeerMsg.load();
  s.serverRoutes = e.serverRoutes.load();
  std::lock_guard<std::mutex> l(e.voiceMu);
  s.voice = e.voice;
  return s;
}

std::vector<Event> events(Engine& e) {
  std::vector<Event> out;
  while (auto ev = e.Events.TryPop()) out.push_back(std::move(*ev));
  return out;
}

void checkXferHex(const std::optional<std::string>& x) {
  if (!x) return;
  auto id = parseXferHex(*x);
  if (!id) return;
  std::string lower = *x;
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  if (xferHex(*id) != lower) __builtin_trap();
}

void one(Engine& e, std::span<const uint8_t> msg) {
  auto [notice, noticeOK] = parsePeersNotice(msg);
  auto frame = parseCtrlFrame(msg);
  if (!noticeOK && notice.n != 0) __builtin_trap();  // a refused notice is all zero
  if (noticeOK && notice.n < 0) __builtin_trap();
  if (frame) {
    checkXferHex(frame->x);
    if (noticeOK && frame->t != "peers") __builtin_trap();
  }
  const bool routed = frame && (frame->t == "routed" || frame->t == "ack");

  events(e);
  const snapshot before = take(e);
  e.handleControl(msg);
  const snapshot after = take(e);
  const std::vector<Event> evs = events(e);
  if (!noticeOK) {
    // A "routed" answer about a transfer tells that the relay routes; nothing else moves.
    snapshot expect = before;
    if (routed && frame->t == "routed" && frame->x && parseXferHex(*frame->x)) expect.serverRoutes = true;
    if (!(after == expect)) __builtin_trap();
    if (!routed && !evs.empty()) __builtin_trap();
    return;
  }
  // What the notice says is what the engine now holds.
  if (after.peers != int32_t(std::min<int64_t>(notice.n, INT32_MAX)) || !after.sawPeerMsg) __builtin_trap();
  for (const auto& [id, on] : after.online)
    if (!on) __builtin_trap();
  if (after.duplex && (after.senders.empty() || std::get<1>(after.roles).empty())) __builtin_trap();
  if (notice.you != 0 && std::get<2>(after.roles) != notice.you) __builtin_trap();

  // The same notice again: no news of roles or voice.
  e.handleControl(msg);
  if (!(take(e) == after)) __builtin_trap();
  for (const auto& ev : events(e))
    if (ev.Kind == EvRoles || ev.Kind == EvVoice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  auto e = NewEngine(clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t end = in.find('\0');
    std::string_view m = in.substr(0, end);
    one(*e, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return 0;
}
