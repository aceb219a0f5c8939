/*
 * Computes with the sender and receiver lists as plain values: the editing methods start from a
 * normalized copy, change it and normalize it again, leaving the object alone. Normalize holds the
 * rules about zeros, repeats, ids on both sides and the single ids. Code that empties a list must
 * also reset its single id, because source falls back to that id.
 */
#include "client/core/roles.h"

#include <algorithm>

namespace tandril {

namespace {

bool contains(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

std::vector<int64_t> source(const std::vector<int64_t>& list, int64_t single) {
  if (!list.empty()) return list;
  if (single != 0) return {single};
  return {};
}

std::vector<int64_t> without(const std::vector<int64_t>& v, int64_t id) {
  std::vector<int64_t> out;
  for (int64_t x : v)
    if (x != id) out.push_back(x);
  return out;
}

}  // namespace

// Senders {5, 0, 5, 7} with receivers {7, 8, 8} become {5, 7} and {8}, and the single ids 5 and 8.
// Senders are done first because the receivers are checked against the finished list.
Roles Roles::Normalize() const {
  Roles r;
  for (int64_t id : source(SenderIDs, SenderID))
    if (id != 0 && !contains(r.SenderIDs, id)) r.SenderIDs.push_back(id);
  r.SenderID = r.SenderIDs.empty() ? 0 : r.SenderIDs.front();
  for (int64_t id : source(ReceiverIDs, ReceiverID))
    if (id != 0 && !contains(r.ReceiverIDs, id) && !contains(r.SenderIDs, id)) r.ReceiverIDs.push_back(id);
  r.ReceiverID = r.ReceiverIDs.empty() ? 0 : r.ReceiverIDs.front();
  r.VoiceSender = VoiceSender;
  r.VoiceReceiver = VoiceReceiver;
  r.VoiceOn = VoiceOn;
  r.Duplex = Duplex && !r.SenderIDs.empty() && !r.ReceiverIDs.empty();
  return r;
}

bool Roles::HasSender(int64_t id) const { return id != 0 && contains(Normalize().SenderIDs, id); }

bool Roles::HasReceiver(int64_t id) const { return contains(ReceiverIDs, id); }

bool Roles::InPair(int64_t id) const { return id != 0 && (HasSender(id) || HasReceiver(id)); }

int64_t Roles::Partner(int64_t id) const {
  const Roles n = Normalize();
  if (id == 0) return 0;
  if (contains(n.SenderIDs, id)) return n.ReceiverIDs.empty() ? 0 : n.ReceiverIDs.front();
  if (contains(n.ReceiverIDs, id)) return n.SenderIDs.empty() ? 0 : n.SenderIDs.front();
  return 0;
}

bool Roles::Set() const { return SenderID != 0 || !SenderIDs.empty() || !ReceiverIDs.empty() || ReceiverID != 0; }

VoiceState Roles::Voice() const { return {VoiceSender, VoiceReceiver, VoiceOn}; }

bool Roles::Equal(const Roles& other) const {
  const Roles a = Normalize(), b = other.Normalize();
  // The voice fields do not count, nor does a single id that its list overrides.
  return a.SenderIDs == b.SenderIDs && a.ReceiverIDs == b.ReceiverIDs && a.Duplex == b.Duplex;
}

Roles Roles::WithSender(int64_t id) const {
  Roles r = Normalize();
  if (id == 0 || contains(r.SenderIDs, id)) return r;
  // If id was the last receiver left, Duplex ends here too, as one side is now empty.
  r = r.WithoutReceiver(id);
  r.SenderIDs.push_back(id);
  return r.Normalize();
}

Roles Roles::WithoutSender(int64_t id) const {
  Roles r = Normalize();
  r.SenderIDs = without(r.SenderIDs, id);
  // With sender 5 removed as the only one, a stale SenderID of 5 would bring it back in the
  // Normalize below.
  r.SenderID = r.SenderIDs.empty() ? 0 : r.SenderIDs.front();
  return r.Normalize();
}

Roles Roles::WithReceiver(int64_t id) const {
  Roles r = Normalize();
  if (id == 0 || contains(r.SenderIDs, id) || contains(r.ReceiverIDs, id)) return r;
  r.ReceiverIDs.push_back(id);
  return r.Normalize();
}

Roles Roles::WithoutReceiver(int64_t id) const {
  Roles r = Normalize();
  r.ReceiverIDs = without(r.ReceiverIDs, id);
  r.ReceiverID = r.ReceiverIDs.empty() ? 0 : r.ReceiverIDs.front();
  return r.Normalize();
}

}  // namespace tandril
