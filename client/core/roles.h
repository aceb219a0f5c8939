#pragma once
// The account's roles: which devices send, which receive, and the voice pairing.
#include <cstdint>
#include <vector>

namespace tandril {

// The voice pairing as the client holds it.
struct VoiceState {
  int64_t Sender = 0;
  int64_t Receiver = 0;
  bool On = false;
  bool operator==(const VoiceState&) const = default;
};

// A plain value; device ids are the account service's, 0 means none. Every method works on
// the normalized value and returns a new one, except HasReceiver and Set, which read the
// fields as stored.
struct Roles {
  int64_t SenderID = 0;
  std::vector<int64_t> SenderIDs;
  int64_t ReceiverID = 0;
  std::vector<int64_t> ReceiverIDs;
  int64_t VoiceSender = 0;
  int64_t VoiceReceiver = 0;
  bool VoiceOn = false;
  bool Duplex = false;

  // No 0 and no repeats in either list, no id on both sides (a sender stays a sender), the
  // single ids the first of each list, Duplex only with both sides; a list wins over its
  // single id. The voice fields are copied unchanged.
  Roles Normalize() const;
  bool HasSender(int64_t id) const;
  // Whether id is in ReceiverIDs as stored.
  bool HasReceiver(int64_t id) const;
  bool InPair(int64_t id) const;
  // A sender's first receiver, a receiver's first sender, else 0.
  int64_t Partner(int64_t id) const;
  // Whether any side is given, as stored.
  bool Set() const;
  VoiceState Voice() const;
  // Same senders and receivers in the same order and the same Duplex, after normalizing.
  bool Equal(const Roles& other) const;
  // id becomes the last sender (leaving the receivers); 0 or a sender: unchanged.
  Roles WithSender(int64_t id) const;
  Roles WithoutSender(int64_t id) const;
  // id becomes the last receiver unless it is 0, a sender or already a receiver.
  Roles WithReceiver(int64_t id) const;
  Roles WithoutReceiver(int64_t id) const;

  // Field by field, as stored (not Equal).
  bool operator==(const Roles&) const = default;
};

}  // namespace tandril
