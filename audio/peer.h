#pragma once
// The one WebRTC audio connection with the helper on the other computer, on GStreamer's
// webrtcbin with libnice: one send-and-receive PCMU transceiver, our own RTP packets in
// through an appsrc, the remote RTP out through an appsink. Signalling goes through the
// Signal; the helper with the smaller id offers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/codec.h"
#include "audio/signal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

struct _GstElement;

namespace voice {

// ICE server addresses as webrtcbin takes them. "stun:h:p" gives "stun://h:p"; a TURN URL
// ("turn:h:p?transport=udp", "turns:h:p?transport=tcp") gives "turn(s)://user:pass@h:p?..."
// with user and password percent-encoded. Anything else is refused.
base::Result<std::string> gstStunURL(const std::string& url);
base::Result<std::string> gstTurnURL(const std::string& url, const std::string& user, const std::string& pass);

// The peer's DTLS certificate (PEM) against the fingerprints ("sha-256 AB:CD:…") that its
// description announced: no error when one of them matches. Errors name the hash only.
base::Error checkFingerprint(const std::string& pem, const std::vector<std::string>& announced);
// The "fingerprint" attributes of a session description's text, session level first, then
// each media's; none when it does not parse.
std::vector<std::string> sdpFingerprints(const std::string& sdp);

// How long webrtcbin's jitter buffer holds packets (its own default is 200 ms); our jitter
// buffer absorbs the rest.
inline constexpr int kRtpLatencyMs = 40;
// A connection that stays disconnected this long ends the helper.
inline constexpr base::Duration kDisconnectedLimit = std::chrono::seconds(15);

// Candidates that arrive before the remote description wait, at most this many of at most
// this length (candidate line, media id and username fragment together); the rest are
// dropped. After it, as many more of that length are added, and the rest dropped too.
inline constexpr size_t kMaxEarlyICE = 64;
inline constexpr size_t kMaxEarlyICEBytes = 512;

// Why Handshake ended after negotiation.
inline const base::Error kPeerBye = base::Error::Sentinel("对方已断开");
inline const base::Error kPeerFailed = base::Error::Sentinel("连接已失败");
inline const base::Error kPeerClosed = base::Error::Sentinel("连接已关闭");
inline const base::Error kPeerLost = base::Error::Sentinel("连接已断开超过 15 秒");
inline const base::Error kSignalLost = base::Error::Sentinel("信令连接断开");
// SendPCM before the peer's certificate has been checked.
inline const base::Error kPeerUnverified = base::Error::Sentinel("对方的证书尚未校验");

// Has webrtcbin's ICE agent gather on these local addresses only (none: nothing changes).
base::Error pinICE(_GstElement* webrtc, const std::vector<std::string>& addresses);

struct PeerOptions {
  base::Clock* clock = nullptr;   // the real clock when null
  int latencyMs = kRtpLatencyMs;  // webrtcbin's "latency"; 0 or less keeps its default
  // The local addresses that ICE gathers candidates on; empty: those of every interface
  // but loopback. Tests on one machine give 127.0.0.1.
  std::vector<std::string> iceAddresses;
};

class Peer {
 public:
  // The codec and the signal must outlive the peer.
  static base::Result<std::unique_ptr<Peer>> NewPeer(Codec& codec, Signal& sig, const std::vector<std::string>& stun,
                                                     const std::vector<std::string>& turn, const std::string& turnUser,
                                                     const std::string& turnPass, bool relayOnly,
                                                     PeerOptions opt = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Set before Handshake, never changed afterwards. Called on the stack's threads.
  std::function<void(std::span<const int16_t>)> OnRemotePCM;  // valid during the call only
  std::function<void(const std::string&)> OnState;  // new, connecting, connected, ...
  std::function<void(const std::string&)> OnLog;    // one line, no line end

  // Encodes one frame and sends it as one RTP packet; kPeerUnverified until the peer's
  // certificate has matched its fingerprint.
  base::Error SendPCM(std::span<const int16_t> frame);
  // Runs the signalling exchange. Returns the context's error when it ends, kSignalLost
  // when the signalling queue closes, the error of the first "hello", or, once
  // negotiated, kPeerBye, kPeerFailed, kPeerClosed or kPeerLost when the connection ends.
  base::Error Handshake(const base::Context& ctx);
  // Sends "bye" and closes the connection; a second call does nothing.
  base::Error Close();

  // Tests: acts on a connection state as if the stack had reported it.
  void StateForTest(const std::string& state);

  struct State;

 private:
  Peer() = default;
  base::Error handle(const SignalMsg& m);
  base::Error sendLocalDescription(bool offer);
  void flushICE();
  base::Error addCandidate(const IceCandidate& c);
  void logf(const std::string& line);

  std::shared_ptr<State> s_;
};

}  // namespace voice
