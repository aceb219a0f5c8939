#pragma once
// The relay's "peers" notice: who is online, this device's id, the roles and the voice
// pairing as the relay knows them. The presence queries are methods of Engine.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tandril {

// A relay that sent no notice this long after connecting is taken to pair two devices.
inline constexpr base::Duration kPairingProbe = base::seconds(3);

// Every key may be absent: an absent number is 0, an absent or null list is no list
// (which differs from an empty one).
struct peersNotice {
  int64_t n = 0;
  std::optional<std::vector<int64_t>> online;
  int64_t you = 0;
  int64_t sender = 0;
  int64_t receiver = 0;
  std::optional<std::vector<int64_t>> receivers;
  std::optional<std::vector<int64_t>> senders;
  int64_t vs = 0;
  int64_t vr = 0;
  bool von = false;
  bool dx = false;
  int64_t joined = 0;
  int64_t renamed = 0;
};

// ok only for a JSON object with "t" "peers", every key of its type and "n" >= 0;
// otherwise an all-zero notice and false.
std::pair<peersNotice, bool> parsePeersNotice(std::span<const uint8_t> msg);

}  // namespace tandril
