#pragma once
// A WebSocket client connection (ws:// and wss://) on Boost.Beast. All I/O of one
// connection runs on one strand of its own io_context thread; deadlines and pings run
// on the injected Clock, so tests drive them with FakeClock.
//
// TLS always verifies the peer's certificate and host name (with SNI), against the
// system's trust store plus the PEM file named by TANDRIL_CA_FILE when that is set.
// No proxy, no compression, no subprotocol. Error texts never hold the address's
// path or query (tokens travel in the query), only the host and port.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Operations on a connection that has ended (closed, aborted or broken).
inline const Error kWsClosed = Error::Sentinel("websocket: connection closed");
// The server answered the upgrade request with an HTTP response other than 101.
inline const Error kWsBadHandshake = Error::Sentinel("websocket: bad handshake");
// A handshake limit, the read deadline or a write deadline passed.
inline const Error kWsTimeout = Error::Sentinel("i/o timeout");

enum class WsType { Text, Binary };

struct WsMessage {
  WsType type = WsType::Binary;
  Bytes data;
};

struct WsOptions {
  // Request headers of the upgrade, e.g. {"User-Agent", "tandril-audio/1.0"}.
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshake_timeout = seconds(15);  // connect, TLS and upgrade (0: none)
  Duration dial_timeout = seconds(20);       // the whole dial (0: only the context)
  size_t read_limit = 1 << 20;               // bytes per message; a longer one ends the connection
  Duration read_timeout = seconds(70);  // from connect, renewed only by pongs (0: none)
  // A ping written since the last pong has read_timeout for its answer from when the socket
  // took it, so that what it waited behind on a slow link does not count against it.
  bool ping_answer_from_write = false;
  Duration ping_interval = seconds(30);      // automatic pings with an empty payload (0: none)
  // How long the write in flight (a message or a ping) may take; the writes queued behind it
  // wait without a deadline. Passing it ends the connection (0: none).
  Duration write_timeout = seconds(10);
  // Received messages. When on_message is set it gets every message on the connection's
  // thread (it must not block, nor call Write or Close). Otherwise messages wait for Read;
  // reading pauses while `read_queue` of them are unread, until half of those were taken.
  std::function<void(WsMessage&&)> on_message;
  size_t read_queue = 16;
  // Called once on the connection's thread when the connection has ended, with the reason.
  std::function<void(const Error&)> on_end;
  Clock* clock = nullptr;  // Clock::Real() when null
};

// What the server answered when it refused the upgrade.
struct WsRefusal {
  int status = 0;  // HTTP status; 0 when no HTTP answer came
  std::string body;
};

class WsConn {
 public:
  // Dials `url` (ws:// or wss://). Blocks until connected, refused, timed out or `ctx`
  // ends (then the error is the context's). A refused upgrade gives an error that Is
  // kWsBadHandshake and, when `refusal` is given, its status and body.
  static Result<std::unique_ptr<WsConn>> Dial(const Context& ctx, const std::string& url, WsOptions opt,
                                              WsRefusal* refusal = nullptr);

  // Aborts the connection when it is still open and waits for its thread.
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Writes one message; blocks until it is written, the write deadline passes or the
  // connection ends. Must not be called on the connection's own thread.
  Error Write(WsType type, std::span<const uint8_t> data);
  Error WriteText(std::string_view text) { return Write(WsType::Text, AsBytes(text)); }
  Error WriteBinary(std::span<const uint8_t> data) { return Write(WsType::Binary, data); }
  // Queues one message of its own bytes behind the writes asked for before, without
  // waiting for it: a failure to write it ends the connection.
  Error Post(WsType type, Bytes data);
  // Writes a ping with an empty payload (besides the automatic ones).
  Error Ping();
  // Writes a ping of its own and waits for the server's answer to it: once it returns no
  // error, the server has read every message written before. Fails when the connection
  // ends first (the read deadline ends one whose server never answers) or ctx ends.
  Error Flush(const Context& ctx = Context());
  // Queues a ping of its own like Flush, behind the writes asked for before, without
  // waiting for it. `answered` runs on the connection's thread (it must not block) with no
  // error when the server's answer to this ping came, or with the end reason when the
  // connection ended first. Answers come in the order the pings were written.
  Error PingThen(std::function<void(Error)> answered);

  // From Hold to Release, what Post and PingThen queue is handed to the connection's thread
  // together: at Release, with a write that is waited for, or once 64 KiB of it waits.
  void Hold();
  void Release();

  // The next received message (when no on_message is set). Once the connection has
  // ended and every queued message was taken: the end reason. When ctx ends: its error.
  Result<WsMessage> Read(const Context& ctx = Context());
  // Hands a read message's buffer back, so that a later message is read into that storage
  // instead of fresh memory; a few are kept, the rest freed.
  void Recycle(Bytes&& buffer);

  // Sends a close frame with `code` and `reason` behind the writes asked for before, waits
  // up to `timeout` from the call for the server's answer and closes the network
  // connection. Later calls do nothing.
  Error Close(uint16_t code, std::string_view reason = {}, Duration timeout = seconds(1));
  // Closes the network connection at once, without a close frame. Later calls do nothing.
  Error Abort();

  bool Ended() const;
  // Why the connection ended; no error while it is open.
  Error EndReason() const;
  // Pongs received so far.
  uint64_t Pongs() const;

  struct Impl;

 private:
  WsConn() = default;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<void> guard_;  // keeps the io_context running until the destructor
  std::thread thread_;
};

}  // namespace base
