#pragma once
// The relay connection: the keeper that dials and reconnects with back-off, the writer that
// is the connection's only writer (control messages, transfers, pings), the reader's
// connection side, the closer and the entrance re-check.
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ws_client.h"
#include "client/engine/engine.h"

namespace tandril {

class entrancePicker;

// The relay refused the login token.
inline const base::Error errUnauthorized = base::Error::Sentinel("unauthorized");

inline constexpr base::Duration kHandshakeLimit = base::seconds(15);
inline constexpr base::Duration kDialLimit = base::seconds(20);
inline constexpr size_t kRelayReadLimit = 65723;
inline constexpr base::Duration kReadDeadline = base::seconds(70);
inline constexpr base::Duration kPingEvery = base::seconds(30);
inline constexpr base::Duration kWriteDeadline = base::seconds(60);
inline constexpr base::Duration kCloseWait = base::seconds(1);
inline constexpr base::Duration kBackoffFirst = base::seconds(1);
inline constexpr base::Duration kBackoffMax = base::seconds(30);
inline constexpr base::Duration kLongLived = base::seconds(60);
inline constexpr base::Duration kRecheckEvery = base::seconds(180);

struct relayOptions {
  entrancePicker* picker = nullptr;  // the process-wide picker when null
};

// Makes the engine's connection keeper this one.
void installRelay(Engine& e, relayOptions opt = {});

// The keeper's body: returns when the run context ends or the relay refused the token.
void connect(Engine& e, const RunArgs& a, const relayOptions& opt = {});

// Opens the WebSocket to the entrance address with "token" (when set) or "room" in its
// query. An HTTP 401 answer wraps errUnauthorized. Error texts never carry the query.
base::Result<std::shared_ptr<base::WsConn>> dial(const base::Context& ctx, const std::string& address,
                                                 const std::string& room, const std::string& token,
                                                 base::Clock& clock);

// Waits d or until ctx ends; true when the whole duration passed.
bool sleepCtx(const base::Context& ctx, base::Duration d, base::Clock& clock);

// Transfers written but not yet confirmed by the relay's answer to a ping: the writer
// goes on to the next transfer until they hold more than this many bytes or transfers.
inline constexpr int64_t kUnconfirmedBytes = int64_t(4) << 20;
inline constexpr size_t kUnconfirmedItems = 1024;
// Frames up to this size are queued without waiting for their write.
inline constexpr size_t kQueuedFrame = 32 << 10;

// The transfers whose sending broke with a connection, in the order they were first
// written; the next connection sends them again first.
using pendingList = std::deque<std::shared_ptr<transfer>>;

// How long transfers carried over from the last connection wait for their targets to be
// announced online on the next one.
inline constexpr base::Duration kTargetsBackWait = base::seconds(10);

// Runs one connection until it ends and returns why. `pending` goes first, each transfer
// once its targets are announced online or kTargetsBackWait passed; when this connection
// breaks it holds every transfer the relay had not confirmed, in order. The keeper puts
// ahead of them, on a reconnect, the routed transfers sent whole whose receipts have not
// all come while their receipt timer runs (at most maxBatchFiles, the oldest), under
// their own ids.
base::Error pump(Engine& e, const RunArgs& a, const std::shared_ptr<base::WsConn>& conn, pendingList& pending);

// The reader of one connection: text messages go to the control dispatch, binary frames to
// the receive path's frame reader. Returns the error that ended reading.
base::Error readLoop(Engine& e, const RunArgs& a, base::WsConn& conn);

}  // namespace tandril
