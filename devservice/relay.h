#pragma once
// The relay of the stand-in service on /ws.
//
// A connection joins with "token" (a login of the account store; an unknown token is
// answered with HTTP 401) or "room" (the legacy pairing code and the voice helper).
// Members of one account, or of one room, form a group:
//   - on every join and leave each member gets a "peers" notice: in an account its "you",
//     "n" (devices connected), "online" and the account's roles and voice pairing (also
//     after a change of roles, voice pairing or devices); in a room only "n";
//   - binary messages go byte for byte, in order, to every other member;
//   - in an account, "route" is answered at once with "routed" ("sent": targets online,
//     "offline": the rest) and that transfer's frames go only to the reached targets;
//     "ack" goes to the transfer's sender with "from" set to the answering device;
//     other text messages are dropped (in a room every text message is);
//   - pings are answered;
//   - a sender is not read while a member it sent to has more than 4 MiB waiting (until that
//     member is down to 2 MiB), nor while more than its group's share of the budget waits
//     for the group (until half of it does); the budget (64 MiB) is shared evenly by the
//     groups that have bytes waiting. A slow reader slows its own group and no other, and
//     memory stays bounded (near the budget: what a group queued while more groups were
//     idle, and so its share larger, waits until it is taken or its reader dropped);
//   - a member that takes none of what waits for it within the drain limit is dropped, and a
//     connection from which nothing comes, not even a ping, within the idle limit is closed,
//     each with a line on standard error (RelayLimits in server.h). The idle limit holds only
//     while the connection is read: not while it is held, nor when opened under no_pong.
//
// Test switches (the service listens on loopback only):
//   POST /test/relay  {"drop_after": N, "no_pong": b, "withhold_routed": b, "no_peers": b,
//                      "queue_limit": bytes, "budget": bytes}
//     drop_after: once N more binary messages were relayed, the connection that sends the
//       next one is closed without a close message and that message is not relayed (0: off);
//     no_pong: connections opened while it is on are never read (no pongs, nothing relayed);
//     withhold_routed: "route" is ignored (no "routed"; frames go to every member);
//     no_peers: no "peers" notices are sent;
//     queue_limit: a member with more than this many bytes waiting to be written to it is
//       dropped (0: the default, 160 MiB, room for the largest item);
//     budget: the bytes that may wait over all members, shared by the groups (0: the
//       default, 64 MiB).
//   Keys left out keep their value. GET /test/relay gives the switches, "members", "queued"
//   (bytes waiting over all members) and "held" (members not read for now).
#include <memory>

#include "devservice/account.h"
#include "devservice/server.h"

namespace devservice {

class Relay;

// Registers /ws and the test switches on srv; logins are checked against store. The limits run
// on clock (nullptr: the real clock).
std::shared_ptr<Relay> RegisterRelay(Server& srv, std::shared_ptr<AccountStore> store, RelayLimits limits = {},
                                     base::Clock* clock = nullptr);

}  // namespace devservice
