// Two WebRTC peers in one process, meeting through the in-test relay of rooms with no ICE
// server, gathering host candidates on 127.0.0.1 alone. The candidates that tests make up are loopback ones
// too, at port 9, where nothing listens: the connectivity checks they cause never leave the
// machine.
#include "audio/peer.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numbers>
#include <mutex>
#include <thread>

#include "audio/codec.h"
#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "tests/audio/room_relay.h"

namespace {

using namespace std::chrono_literals;

TEST(PeerICE, AddressesAsWebrtcbinTakesThem) {
  struct Stun {
    std::string in, out;  // out empty: refused
  } stun[] = {
      {"stun:stun.example.org:19302", "stun://stun.example.org:19302"},
      {"stun://h.example:3478", "stun://h.example:3478"},
      {"stun:[::1]:3478", "stun://[::1]:3478"},
      {"stun:h.example", "stun://h.example"},
      {"", ""},
      {"stun:", ""},
      {"stun::3478", ""},
      {"turn:h.example:3478", ""},
      {"stun:user@h.example:1", ""},
      {"stun:h.example:1?transport=udp", ""},
      {"stun:h example:1", ""},
  };
  for (const auto& c : stun) {
    SCOPED_TRACE(c.in);
    auto r = voice::gstStunURL(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }

  struct Turn {
    std::string in, user, pass, out;
  } turn[] = {
      {"turn:t.example:3478?transport=udp", "u", "p", "turn://u:p@t.example:3478?transport=udp"},
      {"turn:t.example:3478?transport=tcp", "u", "p", "turn://u:p@t.example:3478?transport=tcp"},
      {"turns:t.example:5349?transport=tcp", "u", "p", "turns://u:p@t.example:5349?transport=tcp"},
      {"turn:t.example:3478?transport=udp", "me@home", "p:w/d?#%", "turn://me%40home:p%3Aw%2Fd%3F%23%25@t.example:3478?transport=udp"},
      {"turn:t.example:3478?transport=udp", "", "", "turn://t.example:3478?transport=udp"},
      {"turn:", "u", "p", ""},
      {"stun:t.example:3478", "u", "p", ""},
      {"turn:x@t.example:3478", "u", "p", ""},
  };
  for (const auto& c : turn) {
    SCOPED_TRACE(c.in + " " + c.user);
    auto r = voice::gstTurnURL(c.in, c.user, c.pass);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

// The peer's certificate against the fingerprints its description announced.
TEST(PeerFingerprint, CertificateAgainstTheAnnouncedFingerprints) {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBejCCAR+gAwIBAgIUWdl/5QLW85xLVfi77SgRvXkjZEkwCgYIKoZIzj0EAwIw\n"
      "ETEPMA0GA1UEAwwGV2ViUlRDMCAXDTI2MTIxNjEyNTMzOVoYDzIxMjYxMTIyMTI1\n"
      "MzM5WjARMQ8wDQYDVQQDDAZXZWJSVEMwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
      "AATYaleW5MkOlfE17QFSsePE8FWdUDe9fmz/B9VAZcRrZyWf6X13gzbOpIMyREqj\n"
      "tmQpPKlSVT4jhZZhGo/vzOkDo1MwUTAdBgNVHQ4EFgQUxOXQBnJ9PwH5TxLeVJPh\n"
      "xfWbpAcwHwYDVR0jBBgwFoAUxOXQBnJ9PwH5TxLeVJPhxfWbpAcwDwYDVR0TAQH/\n"
      "BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA/RpBvwMeGF+zJP9fi0j6GR/0n4fb\n"
      "UhT7EjwnEDdiFUYCIQDB1PqCoYSqJmNtLz6CHhvHI5D8VNkH1ecX40SMrDb3dA==\n"
      "-----END CERTIFICATE-----\n";
  const std::string sha256 =
      "BC:19:B1:DC:08:47:25:8C:D9:AB:D0:F3:A8:5B:D4:8F:2A:E9:B4:2D:A7:3F:4E:D3:E7:95:E0:F4:A6:0A:81:C2";
  const std::string sha1 = "D7:5E:8B:46:11:32:AB:A9:B3:8D:E3:D6:54:3B:B0:52:9F:BB:94:E9";
  std::string lower = sha256, oneOff = sha256;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  oneOff.back() = '3';
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> announced;
    std::string err;  // a part of the error; empty: it matches
  } cases[] = {
      {"sha-256", pem, {"sha-256 " + sha256}, ""},
      {"any case", pem, {"SHA-256 " + lower}, ""},
      {"sha-1", pem, {"sha-1 " + sha1}, ""},
      {"one of several", pem, {"sha-256 " + oneOff, "sha-1 " + sha1}, ""},
      {"one digit changed", pem, {"sha-256 " + oneOff}, "sha-256 指纹不符"},
      {"cut short", pem, {"sha-256 " + sha256.substr(0, 47)}, "sha-256 指纹不符"},
      {"another hash's digits", pem, {"sha-256 " + sha1}, "sha-256 指纹不符"},
      {"an unknown hash only", pem, {"md5 " + sha256.substr(0, 47)}, "没有可用的 DTLS 证书指纹"},
      {"not hexadecimal pairs", pem, {"sha-256 BC19B1DC"}, "没有可用的 DTLS 证书指纹"},
      {"none announced", pem, {}, "没有可用的 DTLS 证书指纹"},
      {"no certificate", "", {"sha-256 " + sha256}, "没有出示 DTLS 证书"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {"sha-256 " + sha256},
       "DTLS 证书无法读取"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = voice::checkFingerprint(c.pem, c.announced);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find(c.err), std::string::npos) << e.Text();
      EXPECT_EQ(e.Text().find("MIIB"), std::string::npos);
    }
  }
}

// One helper's side: its signalling, its peer running Handshake, what it logged and got.
class Side {
 public:
  Side(const std::string& url, const std::string& room, voice::PeerOptions opt = {}) {
    auto box = voice::NewBox(base::Bytes(32, 7));
    EXPECT_TRUE(box.ok());
    auto s = voice::Signal::DialSignal(base::Context(), url, room, *box);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s.ok()) return;
    sig = std::move(*s);
    if (opt.iceAddresses.empty()) opt.iceAddresses = {"127.0.0.1"};
    auto p = voice::Peer::NewPeer(codec, *sig, {}, {}, "", "", false, opt);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (!p.ok()) return;
    peer = std::move(*p);
    peer->OnLog = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    peer->OnState = [this](const std::string& st) {
      if (st == "connected") connected.TryPush(true);
    };
    peer->OnRemotePCM = [this](std::span<const int16_t> f) { frames.TryPush(std::vector<int16_t>(f.begin(), f.end())); };
  }
  ~Side() {
    ctx.Cancel();
    task = base::Task();
    if (peer) peer->Close();
    if (sig) sig->Close();
  }
  bool ok() const { return peer != nullptr; }

  void Run() {
    task = base::Task("握手", [this] { ended.TryPush(peer->Handshake(ctx)); });
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  bool LoggedPrefix(const std::string& prefix) { return CountPrefix(prefix) > 0; }
  int CountPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) n++;
    return n;
  }
  std::string Logs() {
    std::lock_guard<std::mutex> g(mu);
    std::string all;
    for (const auto& l : logs) all += l + "\n";
    return all;
  }

  voice::g711Codec codec;
  std::unique_ptr<voice::Signal> sig;
  std::unique_ptr<voice::Peer> peer;
  base::Context ctx = base::Context::WithCancel(base::Context());
  base::Task task;
  std::mutex mu;
  std::vector<std::string> logs;
  base::Chan<bool> connected{4};
  base::Chan<std::vector<int16_t>> frames{512};
  base::Chan<base::Error> ended{1};
};

std::vector<int16_t> toneFrame(int index) {
  std::vector<int16_t> f(160);
  for (int i = 0; i < 160; i++) f[size_t(i)] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * (index * 160 + i) / 8000.0));
  return f;
}

std::vector<int16_t> throughG711(const std::vector<int16_t>& f) {
  voice::g711Codec c;
  auto enc = c.Encode(f);
  std::vector<int16_t> out(f.size());
  (void)c.Decode(*enc, out);
  return out;
}

TEST(Peer, TwoPeersCarryToneFramesAndAGoneOneEndsTheOther) {
  testrelay::RoomRelay relay;
  const std::string room(64, 'e');
  Side a(relay.URL(), room), b(relay.URL(), room);
  ASSERT_TRUE(a.ok() && b.ok());
  a.Run();
  b.Run();
  ASSERT_TRUE(a.connected.PopFor(20s)) << "a never connected";
  ASSERT_TRUE(b.connected.PopFor(20s)) << "b never connected";

  Side& offerer = a.sig->ID() < b.sig->ID() ? a : b;
  Side& answerer = &offerer == &a ? b : a;
  EXPECT_TRUE(offerer.Logged("发起连接…"));
  EXPECT_FALSE(offerer.Logged("等待对方发起连接…"));
  EXPECT_TRUE(answerer.Logged("等待对方发起连接…"));
  EXPECT_FALSE(answerer.Logged("发起连接…"));

  // A third member of the room, not the peer: its offer, candidate and bye change nothing.
  auto box = voice::NewBox(base::Bytes(32, 7));
  auto intruder = voice::Signal::DialSignal(base::Context(), relay.URL(), room, *box);
  ASSERT_TRUE(intruder.ok());
  ASSERT_FALSE((*intruder)->Send(voice::kOffer, voice::SessionDescription{"offer", "v=0\r\n"}));
  ASSERT_FALSE((*intruder)->Send(voice::kIce, std::nullopt,
                                 voice::IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, std::nullopt}));
  ASSERT_FALSE((*intruder)->Send(voice::kBye));

  // Tone frames from a arrive at b as G.711 made them, in order.
  const int kFrames = 50;
  for (int i = 0; i < kFrames; i++) {
    ASSERT_FALSE(a.peer->SendPCM(toneFrame(i)));
    std::this_thread::sleep_for(20ms);  // the pace of a capture device
  }
  int got = 0, matching = 0;
  while (auto f = b.frames.PopFor(got < kFrames / 2 ? 5s : 500ms)) {
    got++;
    for (int i = 0; i < kFrames; i++)
      if (*f == throughG711(toneFrame(i))) {
        matching++;
        break;
      }
  }
  EXPECT_GE(got, kFrames * 8 / 10);
  EXPECT_EQ(matching, got) << "frames arrived altered";
  EXPECT_TRUE(a.frames.Size() == 0) << "b never sent anything";

  EXPECT_FALSE(a.LoggedPrefix("信令处理出错")) << "a acted on another member's message";
  EXPECT_FALSE(b.LoggedPrefix("信令处理出错")) << "b acted on another member's message";
  EXPECT_FALSE(a.ended.TryPop());
  EXPECT_FALSE(b.ended.TryPop());

  // b goes away: its bye ends a's handshake with that reason.
  ASSERT_FALSE(b.peer->Close());
  auto end = a.ended.PopFor(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Is(voice::kPeerBye)) << end->Text();
  (*intruder)->Close();
}

// The connection's end as the stack reports it, on the fake clock.
TEST(Peer, ConnectionEndsTheHandshake) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, base::Duration>> steps;  // state, then time passing
    std::optional<base::Error> want;  // nullopt: still running
  } cases[] = {
      {"failed", {{"connecting", 0s}, {"failed", 0s}}, voice::kPeerFailed},
      {"closed by the stack", {{"connected", 0s}, {"closed", 0s}}, voice::kPeerClosed},
      {"disconnected 15 s", {{"connected", 0s}, {"disconnected", 15s}}, voice::kPeerLost},
      {"disconnected 14 s", {{"connected", 0s}, {"disconnected", 14s}}, std::nullopt},
      {"back within 15 s", {{"disconnected", 10s}, {"connected", 10s}}, std::nullopt},
      {"twice, each short", {{"disconnected", 10s}, {"connected", 1s}, {"disconnected", 10s}}, std::nullopt},
      {"again and long", {{"disconnected", 10s}, {"connected", 1s}, {"disconnected", 15s}}, voice::kPeerLost},
  };
  testrelay::RoomRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    voice::PeerOptions opt;
    opt.clock = &clock;
    Side s(relay.URL(), std::string(64, 'f'), opt);
    ASSERT_TRUE(s.ok());
    s.Run();
    for (const auto& [state, wait] : c.steps) {
      s.peer->StateForTest(state);
      clock.Advance(wait);
    }
    auto end = s.ended.PopFor(c.want ? 5s : 200ms);
    if (!c.want) {
      EXPECT_FALSE(end) << end->Text();
      continue;
    }
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Is(*c.want)) << end->Text();
  }
}

// A message as another member of the room would send it, sealed under the tests' key.
std::string sealed(const voice::SignalMsg& m) {
  auto box = voice::NewBox(base::Bytes(32, 7));
  const std::string json = voice::EncodeSignalMsg(m);
  auto out = box->Seal(base::Bytes(json.begin(), json.end()));
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::string(out->begin(), out->end()) : "";
}

// Candidates that arrive before the remote description wait in a bounded queue; the
// rest are dropped with one log line, and the call still connects.
TEST(Peer, EarlyCandidatesWaitInABoundedQueue) {
  struct Case {
    const char* name;
    int overlong, normal;
    bool dropLine;
    std::optional<size_t> flushed;  // exactly; nullopt: the peer's own early ones may add to it
  } cases[] = {
      {"a few", 0, 3, false, std::nullopt},
      {"too long", 5, 3, true, std::nullopt},
      {"too many", 0, 300, true, voice::kMaxEarlyICE},
  };
  testrelay::RoomRelay relay;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = std::string(63, 'c') + char('0' + round++);
    Side a(relay.URL(), room), b(relay.URL(), room);
    ASSERT_TRUE(a.ok() && b.ok());
    a.Run();
    // In b's name, before b has said anything; paced so that a's queue of 32 messages
    // keeps up.
    auto inject = [&](const std::string& line) {
      relay.Broadcast(room, true, sealed({voice::kIce, b.sig->ID(), std::nullopt, voice::IceCandidate{line, "0", 0, std::nullopt}}));
      std::this_thread::sleep_for(2ms);
    };
    for (int i = 0; i < c.overlong; i++)
      inject(base::Sprintf("candidate:%d 1 UDP 1 127.0.0.1 9 typ host ", i) + std::string(600, 'x'));
    for (int i = 0; i < c.normal; i++) inject(base::Sprintf("candidate:%d 1 UDP 1 127.0.0.1 9 typ host", 100 + i));
    b.Run();
    ASSERT_TRUE(a.connected.PopFor(20s)) << "a never connected\n" << a.Logs();
    ASSERT_TRUE(b.connected.PopFor(20s)) << "b never connected\n" << b.Logs();
    EXPECT_EQ(a.CountPrefix("早到的 ICE candidate 超出上限"), c.dropLine ? 1 : 0) << a.Logs();
    EXPECT_TRUE(a.LoggedPrefix("补交了 ")) << a.Logs();
    if (c.flushed) {
      EXPECT_TRUE(a.Logged(base::Sprintf("补交了 %d 条早到的 ICE candidate", *c.flushed))) << a.Logs();
    }
  }
}

// Once the remote description is in place, candidates are bounded as before it (as many
// more, as long), and one that names an m-line the description does not have is refused.
TEST(Peer, LateCandidatesAreBoundedToo) {
  struct Case {
    const char* name;
    int overlong, normal;
    uint16_t mline;
    const char* line;  // logged once; null: neither
  } cases[] = {
      {"a few", 0, 3, 0, nullptr},
      {"too long", 2, 0, 0, "ICE candidate 超出上限"},
      {"too many", 0, 100, 0, "ICE candidate 超出上限"},
      {"an m-line beyond the description", 0, 1, 7, "信令处理出错: ICE candidate 无效: m-line 7 "},
  };
  testrelay::RoomRelay relay;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = std::string(63, 'l') + char('0' + round++);
    Side a(relay.URL(), room), b(relay.URL(), room);
    ASSERT_TRUE(a.ok() && b.ok());
    a.Run();
    b.Run();
    ASSERT_TRUE(a.connected.PopFor(20s)) << "a never connected\n" << a.Logs();
    ASSERT_TRUE(b.connected.PopFor(20s)) << "b never connected\n" << b.Logs();
    auto send = [&](const voice::SignalMsg& m) {
      relay.Broadcast(room, true, sealed(m));
      std::this_thread::sleep_for(5ms);  // a's queue of 32 messages keeps up
    };
    auto inject = [&](const std::string& line) {
      send({voice::kIce, b.sig->ID(), std::nullopt, voice::IceCandidate{line, "0", c.mline, std::nullopt}});
    };
    for (int i = 0; i < c.overlong; i++)
      inject(base::Sprintf("candidate:%d 1 UDP 1 127.0.0.1 9 typ host ", i) + std::string(600, 'x'));
    for (int i = 0; i < c.normal; i++) inject(base::Sprintf("candidate:%d 1 UDP 1 127.0.0.1 9 typ host", 200 + i));
    // A bye from a stranger, logged and otherwise ignored: once it shows, all above was handled.
    send({voice::kBye, std::string(16, 'f'), std::nullopt, std::nullopt});
    for (int i = 0; i < 1000 && !a.Logged("对方已断开"); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(a.Logged("对方已断开")) << a.Logs();
    EXPECT_EQ(a.CountPrefix("ICE candidate 超出上限"), c.line && c.mline == 0 ? 1 : 0) << a.Logs();
    EXPECT_EQ(a.CountPrefix("信令处理出错"), c.mline ? 1 : 0) << a.Logs();
    if (c.line) {
      EXPECT_EQ(a.CountPrefix(c.line), 1) << a.Logs();
    }
  }
}

// An offer whose description is empty, or starts with a NUL, is refused as unparsable,
// without tripping the SDP parser's own assertion.
TEST(Peer, AnEmptyDescriptionIsRefused) {
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "GStreamer-SDP", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); }, &criticals);
  testrelay::RoomRelay relay;
  const std::string room(64, 'a');
  Side a(relay.URL(), room);
  ASSERT_TRUE(a.ok());
  a.Run();
  // Empty, and empty to the parser, which reads up to the first NUL.
  for (const std::string& text : {std::string(), std::string("\0v=0\r\n", 6)})
    relay.Broadcast(room, true,
                    sealed({voice::kOffer, std::string(16, '1'), voice::SessionDescription{"offer", text}, std::nullopt}));
  for (int i = 0; i < 500 && a.CountPrefix("信令处理出错") < 2; i++) std::this_thread::sleep_for(10ms);
  g_log_remove_handler("GStreamer-SDP", handler);
  EXPECT_EQ(a.CountPrefix("信令处理出错: SDP 无法解析"), 2) << a.Logs();
  EXPECT_EQ(criticals, 0);
}

// A stand-in for a peer that offers two audio m-lines, a 440 Hz tone on the first and a
// 1000 Hz tone on the second, on webrtcbin directly. Its messages carry a sender id that
// sorts before any helper's, so it is the one that offers.
class TwoTrackOfferer {
 public:
  static constexpr const char* kID = "0000000000000000";

  TwoTrackOfferer(testrelay::RoomRelay& relay, const std::string& room) : relay_(relay), room_(room) {
    auto box = voice::NewBox(base::Bytes(32, 7));
    auto s = voice::Signal::DialSignal(base::Context(), relay.URL(), room, *box);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return;
    sig_ = std::move(*s);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    EXPECT_TRUE(pipeline_ && webrtc_);
    if (!pipeline_ || !webrtc_) return;
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_object_ref(webrtc_);
    EXPECT_FALSE(voice::pinICE(webrtc_, {"127.0.0.1"}));
    // Two sources of ready RTP packets, each on a transceiver of its own.
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000");
    for (auto& t : tracks_) {
      t.src = gst_element_factory_make("appsrc", nullptr);
      EXPECT_TRUE(t.src);
      if (!t.src) return;
      g_object_set(t.src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
      gst_bin_add(GST_BIN(pipeline_), t.src);
      GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
      GstPad* src = gst_element_get_static_pad(t.src, "src");
      EXPECT_TRUE(sink && src);
      if (!sink || !src) return;
      // The codec set on the transceiver itself: an offer made before a source's caps have
      // reached its pad still carries both m-lines.
      GstWebRTCRTPTransceiver* tr = nullptr;
      g_object_get(sink, "transceiver", &tr, nullptr);
      EXPECT_TRUE(tr);
      if (tr) {
        g_object_set(tr, "codec-preferences", caps, nullptr);
        gst_object_unref(tr);
      }
      EXPECT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
      gst_object_unref(src);
      gst_object_unref(sink);
    }
    gst_caps_unref(caps);
    tracks_[0].freq = 440;
    tracks_[1].freq = 1000;
    tracks_[1].ssrc = 0x2222;
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&TwoTrackOfferer::onCandidate), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    feeder_ = base::Task("二轨音", [this] { feed(); });
    task_ = base::Task("二轨", [this] { loop(); });
  }
  ~TwoTrackOfferer() {
    ctx_.Cancel();
    task_ = base::Task();
    feeder_ = base::Task();
    if (sig_) sig_->Close();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
      gst_object_unref(webrtc_);
      gst_object_unref(pipeline_);
    }
  }

 private:
  void send(const voice::SignalMsg& m) { relay_.Broadcast(room_, true, sealed(m)); }

  // One RTP packet of 20 ms of each track's tone, every 20 ms.
  void feed() {
    voice::g711Codec codec;
    base::Ticker tick(base::Clock::Real(), 20ms);
    for (bool done = false; !done;) {
      base::Select()
          .Recv(tick.C(),
                [&](std::optional<base::TimePoint>) {
                  for (auto& t : tracks_) push(codec, t);
                })
          .Done(ctx_, [&] { done = true; })
          .Wait();
    }
  }

  struct Track {
    GstElement* src = nullptr;
    double freq = 0;
    uint32_t ssrc = 0x1111;
    uint16_t seq = 0;
    uint32_t ts = 0;
  };

  static void push(voice::g711Codec& codec, Track& t) {
    std::vector<int16_t> pcm(160);
    for (size_t i = 0; i < pcm.size(); i++)
      pcm[i] = int16_t(0.3 * 32767 * std::sin(2 * std::numbers::pi * t.freq * double(t.ts + i) / 8000));
    auto enc = codec.Encode(pcm);
    if (!enc) return;
    GstBuffer* buf = gst_rtp_buffer_new_allocate(guint(enc->size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp)) {
      gst_buffer_unref(buf);
      return;
    }
    gst_rtp_buffer_set_payload_type(&rtp, 0);
    gst_rtp_buffer_set_seq(&rtp, t.seq++);
    gst_rtp_buffer_set_timestamp(&rtp, t.ts);
    gst_rtp_buffer_set_ssrc(&rtp, t.ssrc);
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), enc->data(), enc->size());
    gst_rtp_buffer_unmap(&rtp);
    t.ts += uint32_t(pcm.size());
    GST_BUFFER_DURATION(buf) = 20 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(t.src), buf);
  }

  static void onCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto* self = static_cast<TwoTrackOfferer*>(data);
    if (!cand || !*cand) return;
    self->send({voice::kIce, kID, std::nullopt, voice::IceCandidate{cand, std::to_string(mline), uint16_t(mline), std::nullopt}});
  }

  static GstStructure* await(GstPromise* p) {
    gst_promise_wait(p);
    return const_cast<GstStructure*>(gst_promise_get_reply(p));
  }

  void offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    GstWebRTCSessionDescription* d = nullptr;
    if (GstStructure* r = await(p)) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_promise_unref(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(gst_sdp_message_medias_len(d->sdp), 2u);
    GstPromise* lp = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", d, lp);
    await(lp);
    gst_promise_unref(lp);
    gchar* text = gst_sdp_message_as_text(d->sdp);
    send({voice::kOffer, kID, voice::SessionDescription{"offer", text}, std::nullopt});
    g_free(text);
    gst_webrtc_session_description_free(d);
  }

  void answer(const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    ASSERT_EQ(gst_sdp_message_new_from_text(text.c_str(), &sdp), GST_SDP_OK);
    EXPECT_EQ(gst_sdp_message_medias_len(sdp), 2u) << "the answer refuses the second m-line";
    GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
    await(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
  }

  void loop() {
    bool offered = false;
    for (bool done = false; !done;) {
      base::Select()
          .Recv(sig_->In(),
                [&](std::optional<voice::SignalMsg> m) {
                  if (!m) {
                    done = true;
                    return;
                  }
                  if (m->From == kID) return;
                  if (m->Kind == voice::kHello && !offered) {
                    offered = true;
                    send({voice::kHello, kID, std::nullopt, std::nullopt});
                    offer();
                  } else if (m->Kind == voice::kAnswer && m->SDP) {
                    answer(m->SDP->sdp);
                  } else if (m->Kind == voice::kIce && m->ICE) {
                    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(m->ICE->sdpMLineIndex.value_or(0)),
                                          m->ICE->candidate.c_str());
                  }
                })
          .Done(ctx_, [&] { done = true; })
          .Wait();
    }
  }

  testrelay::RoomRelay& relay_;
  std::string room_;
  std::unique_ptr<voice::Signal> sig_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  Track tracks_[2];
  base::Context ctx_ = base::Context::WithCancel(base::Context());
  base::Task task_, feeder_;
};

double powerAt(const std::vector<int16_t>& x, double freq) {
  const double w = 2 * std::numbers::pi * freq / 8000, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// A peer that offers two audio tracks is heard on one of them only.
TEST(Peer, OneRemoteAudioTrackOnly) {
  testrelay::RoomRelay relay;
  const std::string room(64, 'd');
  Side side(relay.URL(), room);
  ASSERT_TRUE(side.ok());
  TwoTrackOfferer offerer(relay, room);
  side.Run();
  ASSERT_TRUE(side.connected.PopFor(20s)) << side.Logs();
  int low = 0, high = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto f = side.frames.PopFor(500ms);
    if (!f) continue;
    const double p440 = powerAt(*f, 440), p1000 = powerAt(*f, 1000);
    if (p440 > 10 * p1000) low++;
    if (p1000 > 10 * p440) high++;
  }
  EXPECT_EQ(side.CountPrefix("收到远端音频轨"), 1) << side.Logs();
  EXPECT_EQ(side.CountPrefix("忽略多余的远端音频轨"), 1) << side.Logs();
  EXPECT_GT(low + high, 50) << "the track carried too little";
  EXPECT_EQ(std::min(low, high), 0) << "frames of both tracks: " << low << " at 440 Hz, " << high << " at 1000 Hz";
}

}  // namespace
#undef GST_USE_UNSTABLE_API
