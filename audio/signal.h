#pragma once
// The signalling channel of two voice helpers: one WebSocket to the relay, joined to the
// room of the pass phrase. Every message is a small JSON record sealed with the Box and
// sent as one binary message; the relay never sees its content.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/crypto.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ws_client.h"

namespace voice {

using SignalKind = std::string;
inline const SignalKind kHello = "hello";
inline const SignalKind kOffer = "offer";
inline const SignalKind kAnswer = "answer";
inline const SignalKind kIce = "ice";
inline const SignalKind kBye = "bye";

// A session description: "type" is "offer" or "answer", "sdp" the whole text.
struct SessionDescription {
  std::string type;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// An ICE candidate in the RTCIceCandidateInit form.
struct IceCandidate {
  std::string candidate;  // "candidate:" and the attribute value
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  bool operator==(const IceCandidate&) const = default;
};

struct SignalMsg {
  SignalKind Kind;
  std::string From;
  std::optional<SessionDescription> SDP;
  std::optional<IceCandidate> ICE;
  bool operator==(const SignalMsg&) const = default;
};

// JSON with the keys in the order kind, from, sdp, ice; "sdp" and "ice" only when set.
std::string EncodeSignalMsg(const SignalMsg& m);
base::Result<SignalMsg> DecodeSignalMsg(std::string_view json);

// A received binary message, opened and decoded; none when it does not open or decode, or
// when it is this helper's own echo (From is self).
std::optional<SignalMsg> OpenSignalMsg(const Box& box, std::span<const uint8_t> sealed, std::string_view self);

// 16 lower-case hexadecimal characters from 8 random bytes.
base::Result<std::string> newPeerID();

// The built-in relay address (-server's default): the first official entrance, which
// TANDRIL_ENTRANCES overrides as it does for the client.
std::string defaultRelay();

// The relay address with its query parameter "room" set to room (an existing one is
// replaced, the others stay; parameters in key order). Errors: "服务器地址无效: ...".
base::Result<std::string> roomURL(const std::string& relay, const std::string& room);

inline constexpr size_t kSignalQueue = 32;
// The longest signalling message read: a sealed description is a few KiB; a longer message
// is a read error and ends the reader.
inline constexpr size_t kSignalReadLimit = 64 * 1024;
inline const base::Error kSignalClosed = base::Error::Sentinel("信令连接已关闭");

struct SignalOptions {
  base::Clock* clock = nullptr;  // the real clock when null
};

class Signal {
 public:
  // Dials the relay (no proxy, 15 s handshake, 20 s in all, cancelled with ctx) and starts
  // reading; pings every 30 s, and the connection counts as lost 70 s after the last pong.
  // A refused upgrade gives "<error> (HTTP <status>)".
  static base::Result<std::unique_ptr<Signal>> DialSignal(const base::Context& ctx, const std::string& relay,
                                                          const std::string& room, const Box& box,
                                                          SignalOptions opt = {});
  ~Signal();

  // This helper's peer id; it stamps every message sent.
  const std::string& ID() const { return id_; }
  // Received messages (own echoes, text messages and undecodable ones are dropped, and so
  // is a message that finds 32 waiting). Closed when the connection ends.
  base::Chan<SignalMsg>& In() { return *in_; }

  // Stamps From, seals and writes one message. After Close: kSignalClosed.
  base::Error Send(const SignalKind& kind, std::optional<SessionDescription> sdp = std::nullopt,
                   std::optional<IceCandidate> ice = std::nullopt);
  // Closes the network connection without a close frame; a second call does nothing.
  base::Error Close();

 private:
  Signal() = default;
  std::string id_;
  std::shared_ptr<base::Chan<SignalMsg>> in_;
  Box box_;
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<base::WsConn> conn_;
};

}  // namespace voice
