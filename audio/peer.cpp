/*
 * Runs one two-way audio connection on GStreamer's webrtcbin, with signaling carried by a Signal
 * and samples converted by a Codec. NewPeer builds and starts the pipeline; Handshake then loops
 * over signaling messages and passes them to handle, which exchanges hellos, descriptions and
 * candidates. Outgoing frames go from SendPCM through appsrc into webrtcbin; incoming ones pass
 * onPadAdded's appsink and readPacket and leave through OnRemotePCM. Both directions stay shut
 * until onConnectionState has matched the peer's DTLS certificate against its description.
 * GStreamer's callbacks hold a raw State pointer, so teardown must stop the pipeline before State
 * goes.
 */
#include "audio/peer.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/utf.h"

#ifdef GST_STATIC_COMPILATION
// A static GStreamer scans no plugin folder: the program registers the plugins it carries.
extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(webrtc);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
}
#endif

namespace voice {

namespace {

// Consecutive packets after which the stack's jitter buffer starts passing them on.
constexpr guint kFastStartPackets = 2;

// Unreserved characters stay, everything else is %XX (RFC 3986 userinfo).
std::string percentEncode(std::string_view s) {
  // Bytes are read as unsigned so that values from 0x80 up still index hex within 0 to 15.
  // "p@ss:1" becomes "p%40ss%3A1", which keeps its '@' and ':' from acting as separators in the
  // URL gstTurnURL builds.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "host[:port][?query]" after the scheme; refuses an empty host, blanks and "@".
bool plausibleHostPart(std::string_view rest) {
  if (rest.empty() || rest.front() == ':' || rest.front() == '?' || rest.front() == '/') return false;
  for (char c : rest)
    if (c == ' ' || c == '@' || c == '\t' || c == '\r' || c == '\n') return false;
  return true;
}

// The part after "scheme:" (and an optional "//").
std::optional<std::string_view> after(std::string_view url, std::string_view scheme) {
  if (url.substr(0, scheme.size() + 1) != std::string(scheme) + ":") return std::nullopt;
  url.remove_prefix(scheme.size() + 1);
  if (url.substr(0, 2) == "//") url.remove_prefix(2);
  return url;
}

// onState compares against these names ("failed", "closed", "disconnected"), so a changed spelling
// here also changes how the connection ends.
const char* stateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

// GStreamer is initialized once per process. The outcome is kept in failure, so a failed first try
// is reported again to later callers instead of being retried.
base::Error initGst() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
#ifdef GST_STATIC_COMPILATION
    // No registry file in the user's profile, no scan of plugin folders.
    g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
    // Set before gst_init_check, because GStreamer reads these variables while it initializes.
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
#endif
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = err ? err->message : "gst_init failed";
      if (err) g_error_free(err);
      return;
    }
#ifdef GST_STATIC_COMPILATION
    GST_PLUGIN_STATIC_REGISTER(coreelements);
    GST_PLUGIN_STATIC_REGISTER(app);
    GST_PLUGIN_STATIC_REGISTER(rtpmanager);
    GST_PLUGIN_STATIC_REGISTER(rtp);
    GST_PLUGIN_STATIC_REGISTER(nice);
    GST_PLUGIN_STATIC_REGISTER(webrtc);
    GST_PLUGIN_STATIC_REGISTER(dtls);
    GST_PLUGIN_STATIC_REGISTER(srtp);
#endif
  });
  return failure.empty() ? base::Error() : base::Error("GStreamer 初始化失败: " + failure);
}

// err keeps only the first missing factory, so NewPeer can ask for several elements in a row and
// check afterwards. The element comes with a floating reference: adding it to a bin hands it over,
// otherwise the caller must unref it.
GstElement* makeElement(const char* factory, base::Error& err) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e && !err) err = base::Error(base::Sprintf("缺少 GStreamer 组件 %s", factory));
  return e;
}

// Waits for a promise and gives its reply's error, if any.
base::Error awaitPromise(GstPromise* p, const char* what, const GstStructure** reply = nullptr) {
  // Blocks the calling thread until the promise is answered, interrupted or expired. A reply
  // without a structure counts as success. *reply points into the promise, so the caller has to
  // take what it needs before unreffing p.
  GstPromiseResult r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) return base::Error(base::Sprintf("%s: 没有应答", what));
  const GstStructure* s = gst_promise_get_reply(p);
  if (s && gst_structure_has_field(s, "error")) {
    GError* e = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &e, nullptr);
    std::string text = e ? e->message : "error";
    if (e) g_error_free(e);
    return base::Error(base::Sprintf("%s: %s", what, text));
  }
  if (reply) *reply = s;
  return {};
}

// The hash functions a fingerprint may name.
const EVP_MD* fingerprintHash(const std::string& alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

// "AB:cd:01" as bytes; nullopt when it is not that form.
std::optional<base::Bytes> fingerprintBytes(std::string_view text) {
  // n bytes take 3n-1 characters, so a valid length leaves 2 when divided by 3: "AB:cd:01" has 8.
  // Positions 2, 5 and so on must be colons; the rest is joined to "ABcd01" and decoded. An empty
  // text leaves 0 and is refused.
  if (text.size() % 3 != 2) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); i++) {
    if (i % 3 != 2) hex += text[i];
    else if (text[i] != ':') return std::nullopt;
  }
  auto out = base::FromHex(hex);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The description's text parsed; null when it does not parse. A text that is empty to the
// parser (it reads up to a NUL) trips its assertion, and a NUL belongs in none.
GstSDPMessage* parseSDP(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (text.empty() || text.find('\0') != std::string::npos ||
      gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    if (sdp) gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

// Every "fingerprint" attribute of the description, session level and media level.
std::vector<std::string> fingerprintsOf(const GstSDPMessage* sdp) {
  // Values are copied out, so the list remains valid after the message is freed. checkFingerprint
  // expects the form "sha-256 AB:CD:..." and splits it at the blank.
  std::vector<std::string> out;
  auto take = [&](const GstSDPAttribute* a) {
    if (a && a->key && a->value && std::strcmp(a->key, "fingerprint") == 0) out.emplace_back(a->value);
  };
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); i++) take(gst_sdp_message_get_attribute(sdp, i));
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); m++) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) take(gst_sdp_media_get_attribute(media, i));
  }
  return out;
}

}  // namespace

namespace {

// libnice's agent asks the network's UPnP routers for port mappings, by multicast on the
// default route: pinned to local addresses, it must not.
void noUPnP(GstBin*, GstBin*, GstElement* e, gpointer) {
  // Runs for elements added at any depth; only libnice's source and sink lead to the agent. The
  // property is looked up first, since setting an unknown one makes GObject print a warning.
  GstElementFactory* f = gst_element_get_factory(e);
  const char* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
  if (std::strcmp(name, "nicesrc") != 0 && std::strcmp(name, "nicesink") != 0) return;
  GObject* agent = nullptr;
  g_object_get(e, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
}

}  // namespace

// Restricts ICE to the given local addresses; an empty list changes nothing. It has to run before
// pads are requested and the pipeline starts: the signal reports only elements added later, and
// the agent needs the addresses before it gathers candidates. Later addresses are still tried
// after a refused one, and the first refusal becomes the error.
base::Error pinICE(GstElement* webrtc, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return {};
  g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&noUPnP), nullptr);
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return base::Error("WebRTC 没有 ICE 代理");
  base::Error err;
  for (const auto& a : addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    if (!ok && !err) err = base::Error(base::Sprintf("ICE 本地地址无效: %q", a));
  }
  g_object_unref(ice);
  return err;
}

// Succeeds as soon as one announced fingerprint equals the certificate's digest under the hash it
// names. Entries without a blank, with an unknown hash or with malformed hex are skipped; if
// nothing usable is left, the result is an error and not a match. tried collects the hash names
// for the message, for example "sha-256/sha-1".
base::Error checkFingerprint(const std::string& pem, const std::vector<std::string>& announced) {
  if (pem.empty()) return base::Error("对方没有出示 DTLS 证书");
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return base::Error("对方的 DTLS 证书无法读取");
  std::string tried;
  bool match = false;
  for (const auto& a : announced) {
    const size_t blank = a.find(' ');
    if (blank == std::string::npos) continue;
    const std::string alg = base::ToLower(std::string_view(a).substr(0, blank));
    const EVP_MD* md = fingerprintHash(alg);
    auto want = fingerprintBytes(std::string_view(a).substr(blank + 1));
    if (!md || !want) continue;
    if (tried.find(alg) == std::string::npos) tried += (tried.empty() ? "" : "/") + alg;
    unsigned char got[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The lengths are compared before memcmp, which would otherwise read past a shorter want: 20
    // bytes announced as sha-256 fail here, because that digest has 32.
    if (X509_digest(cert, md, got, &n) == 1 && n == want->size() && std::memcmp(got, want->data(), n) == 0) {
      match = true;
      break;
    }
  }
  X509_free(cert);
  if (match) return {};
  if (tried.empty()) return base::Error("对方的描述里没有可用的 DTLS 证书指纹");
  return base::Error(base::Sprintf("对方的 DTLS 证书与描述里的 %s 指纹不符", tried));
}

std::vector<std::string> sdpFingerprints(const std::string& sdp) {
  GstSDPMessage* msg = parseSDP(sdp);
  if (!msg) return {};
  std::vector<std::string> out = fingerprintsOf(msg);
  gst_sdp_message_free(msg);
  return out;
}

base::Result<std::string> gstStunURL(const std::string& url) {
  auto rest = after(url, "stun");
  if (!rest || !plausibleHostPart(*rest) || rest->find('?') != std::string_view::npos)
    return base::Error(base::Sprintf("STUN 地址无效: %q", url));
  return "stun://" + std::string(*rest);
}

base::Result<std::string> gstTurnURL(const std::string& url, const std::string& user, const std::string& pass) {
  std::string scheme;
  std::optional<std::string_view> rest;
  for (const char* s : {"turn", "turns"}) {
    if ((rest = after(url, s))) {
      scheme = s;
      break;
    }
  }
  if (!rest || !plausibleHostPart(*rest)) return base::Error(base::Sprintf("TURN 地址无效: %q", url));
  std::string cred;
  if (!user.empty() || !pass.empty()) cred = percentEncode(user) + ":" + percentEncode(pass) + "@";
  return scheme + "://" + cred + std::string(*rest);
}

// What the GStreamer callbacks work on. It is held by shared_ptr so that the disconnect timer can
// keep a weak_ptr and notice when the object has gone; the signal handlers get the bare pointer
// and rely on teardown stopping them first.
struct Peer::State : std::enable_shared_from_this<Peer::State> {
  // owner, codec, sig and clock are borrowed: the objects behind them must live as long as the
  // peer uses them.
  Peer* owner = nullptr;
  Codec* codec = nullptr;
  Signal* sig = nullptr;
  base::Clock* clock = nullptr;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* src = nullptr;  // read under mu once running: Close clears it
  GstWebRTCRTPTransceiver* trans = nullptr;  // the one audio transceiver
  // The remote DTLS certificate matched the fingerprint of the remote description: only
  // then is the connection reported as connected and audio sent or played.
  std::atomic<bool> verified{false};

  // RTP header fields of the outgoing stream; only SendPCM touches them.
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  bool first = true;

  std::mutex mu;  // the fields below
  std::string peerID;
  bool negotiated = false;
  bool closed = false;
  std::vector<IceCandidate> pendingICE;
  bool earlyICEDropped = false;
  // Set once the remote description is in place, with the number of its m-lines.
  bool remoteSet = false;
  guint remoteMLines = 0;
  size_t lateICE = 0;  // candidates taken after it
  bool lateICEDropped = false;
  bool remoteTrack = false;
  std::string lastState = "new";
  // Counts state changes, so that a disconnect timer can tell whether it still belongs to the
  // latest one.
  uint64_t stateGen = 0;
  std::shared_ptr<base::TimerHandle> lostTimer;

  // The first reason the connection ended; Handshake returns it.
  base::Chan<base::Error> ended{1};

  void log(const std::string& line) {
    if (owner && owner->OnLog) owner->OnLog(line);
  }

  // The owner's callbacks run before mu is taken, so calls they make that lock mu do not deadlock
  // on it. "failed" and an unexpected "closed" end the connection at once, "disconnected" only
  // after kDisconnectedLimit without a further change. Example: "disconnected" as change 3 arms a
  // timer for 3; "connected" as change 4 stops it, and a callback already running sees 4 and does
  // nothing.
  void onState(const std::string& name) {
    log("连接状态: " + name);
    if (owner && owner->OnState) owner->OnState(name);
    base::Error end;
    std::shared_ptr<base::TimerHandle> stop;
    bool arm = false;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      lastState = name;
      gen = ++stateGen;
      stop = std::move(lostTimer);
      if (name == "failed") end = kPeerFailed;
      // Close sets closed before it tears down, so our own shutdown is not reported as the peer
      // closing.
      if (name == "closed" && !closed) end = kPeerClosed;
      arm = name == "disconnected";
    }
    if (stop) stop->Stop();
    // ended holds one entry and TryPush does not wait, so a second reason is dropped while the
    // first is unread.
    if (end) ended.TryPush(end);
    if (!arm) return;
    auto t = clock->AfterFunc(kDisconnectedLimit, [w = weak_from_this(), gen] {
      auto self = w.lock();
      if (!self) return;
      bool still = false;
      {
        std::lock_guard<std::mutex> l(self->mu);
        still = self->stateGen == gen && self->lastState == "disconnected";
      }
      if (still) self->ended.TryPush(kPeerLost);
    });
    // The state may have changed while the timer was being created. This timer is then outdated
    // and must not replace the newer one in lostTimer.
    std::lock_guard<std::mutex> l(mu);
    if (stateGen == gen) lostTimer = std::move(t);
  }

  // The stack's handlers.
  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (!candidate || !*candidate) return;  // end of gathering
    IceCandidate c;
    c.candidate = candidate;
    if (c.candidate.rfind("a=", 0) == 0) c.candidate.erase(0, 2);
    c.sdpMLineIndex = uint16_t(mline);
    c.sdpMid = st->midOf(mline);
    (void)st->sig->Send(kIce, std::nullopt, c);
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    auto* st = static_cast<State*>(data);
    // A successful check is not repeated on a later "connected". On a mismatch the state is passed
    // on as "failed", which makes Handshake return kPeerFailed, and verified stays false. It is
    // set before onState so that an owner who starts sending on "connected" is not turned away by
    // SendPCM.
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !st->verified.load()) {
      if (auto e = st->verifyRemote()) {
        st->log(e.Text());
        st->onState("failed");
        return;
      }
      st->verified.store(true);
    }
    st->onState(stateName(s));
  }

  // The certificate the peer showed in the DTLS handshake against the fingerprints of
  // its description. Logs name the hash, never the certificate.
  base::Error verifyRemote() {
    std::vector<std::string> announced;
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc, "remote-description", &remote, nullptr);
    if (remote) {
      announced = fingerprintsOf(remote->sdp);
      gst_webrtc_session_description_free(remote);
    }
    // pem stays empty when the receiver, its transport or the certificate is missing.
    // checkFingerprint rejects an empty one, so a gap here counts as a failed check.
    std::string pem;
    GstWebRTCRTPReceiver* receiver = nullptr;
    if (trans) g_object_get(trans, "receiver", &receiver, nullptr);
    GstWebRTCDTLSTransport* dtls = nullptr;
    if (receiver && g_object_class_find_property(G_OBJECT_GET_CLASS(receiver), "transport"))
      g_object_get(receiver, "transport", &dtls, nullptr);
    if (dtls) {
      gchar* text = nullptr;
      g_object_get(dtls, "remote-certificate", &text, nullptr);
      if (text) pem = text;
      g_free(text);
      gst_object_unref(dtls);
    }
    if (receiver) gst_object_unref(receiver);
    return checkFingerprint(pem, announced);
  }

  // rtpbin's jitter buffer holds the first packet for its whole latency and then lets the
  // queue out in one burst; ours keeps that as standing delay. Start on the first packets.
  static void onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer) {
    // The handler hangs on the pipeline's deep signal because the jitter buffer is created inside
    // webrtcbin, not directly in our pipeline.
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "rtpjitterbuffer") == 0)
      g_object_set(e, "faststart-min-packets", guint(kFastStartPackets), nullptr);
  }

  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    std::string mime = "audio/?";
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const gchar* enc = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
      const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
      // The strings belong to caps, so mime is built before the unref. A typical result is
      // "audio/PCMU".
      if (enc) mime = std::string(media ? media : "audio") + "/" + enc;
      gst_caps_unref(caps);
    }
    // One remote track decodes into the reader's buffer; any other is drained unheard.
    bool first = false;
    {
      std::lock_guard<std::mutex> l(st->mu);
      first = !st->remoteTrack;
      st->remoteTrack = true;
    }
    if (!first) {
      st->log("忽略多余的远端音频轨: " + mime);
      st->drain(pad);
      return;
    }
    st->log("收到远端音频轨: " + mime);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) {
      st->log("远端音频轨结束: 缺少 GStreamer 组件 appsink");
      return;
    }
    // Packets are handed out on arrival, not by the pipeline clock, and the state change does not
    // wait for a first buffer. When 16 buffers are queued the oldest is dropped, so a slow reader
    // loses old audio instead of adding delay.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 16, "drop", TRUE, nullptr);
    GstAppSinkCallbacks cb{};
    cb.new_sample = &State::onSample;
    cb.eos = [](GstAppSink*, gpointer d) { static_cast<State*>(d)->log("远端音频轨结束: EOS"); };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, st, nullptr);
    // The pipeline is already running, so the sink is added and brought to its state before the
    // link lets data through; a new element starts in NULL and would refuse buffers.
    gst_bin_add(GST_BIN(st->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    GstPadLinkReturn r = gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    if (r != GST_PAD_LINK_OK) st->log(base::Sprintf("远端音频轨结束: %s", gst_pad_link_get_name(r)));
  }

  void drain(GstPad* pad) {
    // The extra track still needs a sink: pushing into an unlinked pad returns an error to the
    // elements upstream.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    (void)gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* st = static_cast<State*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    st->readPacket(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // One remote RTP packet: its payload decoded into the reader's buffer, handed on.
  std::vector<int16_t> pcm;
  void readPacket(GstBuffer* buf) {
    if (!buf || !verified.load()) return;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
    const guint n = gst_rtp_buffer_get_payload_len(&rtp);
    const auto* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    if (n > 0 && p) {
      auto got = codec->Decode(std::span<const uint8_t>(p, n), pcm);
      // The span points into pcm, which the next packet overwrites, so OnRemotePCM has to use or
      // copy the samples before it returns. A decode error or zero samples passes nothing on.
      if (got && *got > 0 && owner && owner->OnRemotePCM) owner->OnRemotePCM(std::span<const int16_t>(pcm.data(), *got));
    }
    gst_rtp_buffer_unmap(&rtp);
  }

  // webrtcbin reports candidates by m-line number, so the mid is looked up in our own description.
  // The result is nullopt when no local description is set, the number is out of range or the
  // media has no mid.
  std::optional<std::string> midOf(guint mline) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc, "local-description", &d, nullptr);
    std::optional<std::string> mid;
    if (d) {
      if (mline < gst_sdp_message_medias_len(d->sdp)) {
        const GstSDPMedia* m = gst_sdp_message_get_media(d->sdp, mline);
        if (const gchar* v = gst_sdp_media_get_attribute_val(m, "mid")) mid = v;
      }
      gst_webrtc_session_description_free(d);
    }
    return mid;
  }

  // Called by Close, the destructor and NewPeer's failure paths; a second run finds null pointers
  // and releases nothing twice. src is cleared first so that SendPCM takes no new reference.
  // Setting NULL then stops the streaming threads, and only afterwards are handlers disconnected
  // and objects dropped. mu must not be held by the caller, since it is locked here.
  void teardown() {
    {
      std::lock_guard<std::mutex> l(mu);
      src = nullptr;
    }
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      g_signal_handlers_disconnect_by_data(pipeline, this);
      if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
    }
    // The state handler reads it: it goes once the pipeline has stopped.
    if (trans) gst_object_unref(trans);
    trans = nullptr;
    if (pipeline) gst_object_unref(pipeline);
    pipeline = webrtc = nullptr;
    std::shared_ptr<base::TimerHandle> t;
    {
      std::lock_guard<std::mutex> l(mu);
      t = std::move(lostTimer);
      // A timer callback already under way compares stateGen and now finds itself outdated.
      ++stateGen;
    }
    if (t) t->Stop();
  }
};

base::Result<std::unique_ptr<Peer>> Peer::NewPeer(Codec& codec, Signal& sig, const std::vector<std::string>& stun,
                                                  const std::vector<std::string>& turn, const std::string& turnUser,
                                                  const std::string& turnPass, bool relayOnly, PeerOptions opt) {
  // The codec and the URLs are checked before anything is built, so these early returns have
  // nothing to undo.
  if (auto e = initGst()) return e;
  if (codec.MimeType() != "audio/PCMU") return base::Error("此版本只支持 PCMU");
  std::optional<std::string> stunURL;
  if (!stun.empty()) {
    // Only the first STUN entry is used, while the TURN entries are all added further down.
    auto u = gstStunURL(stun.front());
    if (!u) return u.error();
    stunURL = *u;
  }
  std::vector<std::string> turnURLs;
  for (const auto& t : turn) {
    auto u = gstTurnURL(t, turnUser, turnPass);
    if (!u) return u.error();
    turnURLs.push_back(*u);
  }

  std::unique_ptr<Peer> p(new Peer());
  p->s_ = std::make_shared<State>();
  State& st = *p->s_;
  st.owner = p.get();
  st.codec = &codec;
  st.sig = &sig;
  st.clock = opt.clock ? opt.clock : &base::Clock::Real();
  // Room for four frames per packet: with 160 samples per frame that is 640.
  st.pcm.resize(size_t(4 * codec.FrameSamples()));
  if (auto r = base::RandomBytes(6); r && r->size() == 6) {
    std::memcpy(&st.ssrc, r->data(), 4);
    std::memcpy(&st.seq, r->data() + 4, 2);
  }

  base::Error err;
  st.pipeline = gst_pipeline_new(nullptr);
  st.webrtc = makeElement("webrtcbin", err);
  st.src = makeElement("appsrc", err);
  if (!st.webrtc || !st.src) {
    // Neither element is in the bin yet, so releasing the pipeline would not free them. They are
    // released here and nulled so that teardown does not touch them.
    if (st.webrtc) gst_object_unref(st.webrtc);
    if (st.src) gst_object_unref(st.src);
    st.webrtc = st.src = nullptr;
    st.teardown();
    return err;
  }
  g_signal_connect(st.pipeline, "deep-element-added", G_CALLBACK(&State::onElementAdded), &st);
  gst_bin_add_many(GST_BIN(st.pipeline), st.src, st.webrtc, nullptr);

  g_object_set(st.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (opt.latencyMs > 0) g_object_set(st.webrtc, "latency", guint(opt.latencyMs), nullptr);
  if (stunURL) g_object_set(st.webrtc, "stun-server", stunURL->c_str(), nullptr);
  for (const auto& u : turnURLs) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(st.webrtc, "add-turn-server", u.c_str(), &ok);
    if (!ok) {
      st.teardown();
      return base::Error("TURN 服务器地址不被接受");
    }
  }
  if (relayOnly) g_object_set(st.webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  if (auto e = pinICE(st.webrtc, opt.iceAddresses)) {
    st.teardown();
    return e;
  }

  // Payload type 0 is the static RTP number for PCMU and has to agree with the one SendPCM writes
  // into the header.
  const std::string capsText = base::Sprintf("application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=%d",
                                             codec.SampleRate());
  GstCaps* caps = gst_caps_from_string(capsText.c_str());
  // appsrc stamps buffers with their arrival time, which is why SendPCM sets a duration but no
  // buffer timestamp.
  g_object_set(st.src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);

  // The transceiver and its caps exist before anything is offered or answered.
  GstPad* sinkPad = gst_element_request_pad_simple(st.webrtc, "sink_%u");
  // Requesting the sink pad makes webrtcbin create the transceiver. g_object_get returns it with a
  // reference, which passes to st.trans and is dropped in teardown.
  GstWebRTCRTPTransceiver* trans = nullptr;
  if (sinkPad) g_object_get(sinkPad, "transceiver", &trans, nullptr);
  if (!trans) {
    if (sinkPad) gst_object_unref(sinkPad);
    gst_caps_unref(caps);
    st.teardown();
    return base::Error("无法创建音频收发器");
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences", caps, nullptr);
  st.trans = trans;
  gst_caps_unref(caps);
  GstPad* srcPad = gst_element_get_static_pad(st.src, "src");
  GstPadLinkReturn linked = gst_pad_link(srcPad, sinkPad);
  gst_object_unref(srcPad);
  gst_object_unref(sinkPad);
  if (linked != GST_PAD_LINK_OK) {
    st.teardown();
    return base::Error(base::Sprintf("无法连接音频源: %s", gst_pad_link_get_name(linked)));
  }

  // Connected before the pipeline plays, so that no candidate, state change or pad is missed. &st
  // is also the key by which teardown finds these handlers again.
  g_signal_connect(st.webrtc, "on-ice-candidate", G_CALLBACK(&State::onCandidate), &st);
  g_signal_connect(st.webrtc, "notify::connection-state", G_CALLBACK(&State::onConnectionState), &st);
  g_signal_connect(st.webrtc, "pad-added", G_CALLBACK(&State::onPadAdded), &st);

  if (gst_element_set_state(st.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    st.teardown();
    return base::Error("无法启动 WebRTC 管线");
  }
  return p;
}

Peer::~Peer() {
  if (s_) s_->teardown();
}

void Peer::logf(const std::string& line) { s_->log(line); }

// Enters past the certificate check: verified is left as it is, so "connected" given here does not
// open SendPCM.
void Peer::StateForTest(const std::string& state) { s_->onState(state); }

// Encodes one frame into one RTP packet. It must run on one thread at a time, as seq, ts and first
// change without a lock. They advance before the push, so a frame that is then refused still uses
// up its number.
base::Error Peer::SendPCM(std::span<const int16_t> frame) {
  State& st = *s_;
  if (!st.verified.load()) return kPeerUnverified;
  auto enc = st.codec->Encode(frame);
  if (!enc) return enc.error();
  GstBuffer* buf = gst_rtp_buffer_new_allocate(guint(enc->size()), 0, 0);
  if (!buf) return base::Error("RTP 包分配失败");
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp)) {
    gst_buffer_unref(buf);
    return base::Error("RTP 包分配失败");
  }
  gst_rtp_buffer_set_payload_type(&rtp, 0);
  gst_rtp_buffer_set_seq(&rtp, st.seq++);
  gst_rtp_buffer_set_timestamp(&rtp, st.ts);
  gst_rtp_buffer_set_ssrc(&rtp, st.ssrc);
  gst_rtp_buffer_set_marker(&rtp, st.first);
  std::memcpy(gst_rtp_buffer_get_payload(&rtp), enc->data(), enc->size());
  gst_rtp_buffer_unmap(&rtp);
  st.first = false;
  st.ts += uint32_t(frame.size());
  // 160 samples at 8000 Hz give 20,000,000 ns, or 20 ms, while ts has moved on by 160.
  GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(frame.size(), GST_SECOND, guint64(st.codec->SampleRate()));
  // The send pump may still run while Close tears the pipeline down: hold the source.
  GstElement* src = nullptr;
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.src && !st.closed) src = GST_ELEMENT(gst_object_ref(st.src));
  }
  if (!src) {
    gst_buffer_unref(buf);
    return kPeerClosed;
  }
  // The push takes over buf whatever it returns, so only the paths before it unref the buffer.
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_object_unref(src);
  if (r != GST_FLOW_OK) return base::Error(base::Sprintf("RTP 发送失败: %s", gst_flow_get_name(r)));
  return {};
}

// Runs for the life of the connection, not just its setup: it returns when the signal channel
// closes, ended delivers a reason or ctx is done. Messages are handled here one at a time, so
// handle may block in awaitPromise; an error from it is logged and the loop goes on.
base::Error Peer::Handshake(const base::Context& ctx) {
  State& st = *s_;
  if (auto e = st.sig->Send(kHello)) return e;
  base::Ticker tick(*st.clock, std::chrono::seconds(2));
  for (;;) {
    base::Error out;
    bool done = false;
    base::Select()
        .Recv(st.sig->In(),
              [&](std::optional<SignalMsg> m) {
                if (!m) {
                  out = kSignalLost;
                  done = true;
                  return;
                }
                if (auto e = handle(*m)) logf(base::Sprintf("信令处理出错: %v", e));
              })
        .Recv(st.ended,
              [&](std::optional<base::Error> e) {
                out = e ? *e : kPeerClosed;
                done = true;
              })
        .Recv(tick.C(),
              [&](std::optional<base::TimePoint>) {
                bool negotiated = false;
                {
                  std::lock_guard<std::mutex> l(st.mu);
                  negotiated = st.negotiated;
                }
                // Repeated every 2 seconds until a hello has come in, since the other side may
                // have joined after the previous one.
                if (!negotiated) (void)st.sig->Send(kHello);
              })
        .Done(ctx,
              [&] {
                out = ctx.Err();
                done = true;
              })
        .Wait();
    if (done) return out;
  }
}

// The first hello fixes the peer; from then on descriptions, candidates and byes from another
// sender do not change the connection. Unknown kinds and messages without their payload are
// ignored.
base::Error Peer::handle(const SignalMsg& m) {
  State& st = *s_;
  if (m.Kind == kHello) {
    {
      std::lock_guard<std::mutex> l(st.mu);
      // Repeated hellos end here; acting on them would start a second offer.
      if (st.negotiated) return {};
      st.peerID = m.From;
      st.negotiated = true;
    }
    (void)st.sig->Send(kHello);
    // Both sides compare the same two IDs, so one of them makes the offer: with "a" and "b", "a"
    // offers and "b" waits. The IDs must differ, or both would wait.
    if (st.sig->ID() < m.From) {
      logf("发起连接…");
      return sendLocalDescription(true);
    }
    logf("等待对方发起连接…");
    return {};
  }

  if (m.Kind == kBye) {
    logf("对方已断开");
    bool fromPeer = false;
    {
      std::lock_guard<std::mutex> l(st.mu);
      fromPeer = st.negotiated && m.From == st.peerID;
    }
    if (fromPeer) st.ended.TryPush(kPeerBye);
    return {};
  }

  if ((m.Kind == kOffer || m.Kind == kAnswer) && m.SDP) {
    {
      std::lock_guard<std::mutex> l(st.mu);
      if (st.negotiated && m.From != st.peerID) return {};
    }
    const bool isOffer = m.Kind == kOffer;
    GstSDPMessage* sdp = parseSDP(m.SDP->sdp);
    if (!sdp) return base::Error("SDP 无法解析");
    // Counted now because desc takes ownership of sdp in the next statement and frees it with
    // itself.
    const guint mlines = gst_sdp_message_medias_len(sdp);
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(isOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(st.webrtc, "set-remote-description", desc, p);
    base::Error e = awaitPromise(p, "设置远端描述失败");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    if (e) return e;
    {
      std::lock_guard<std::mutex> l(st.mu);
      // Both are set before flushICE, as addCandidate checks each index against the m-line count.
      st.remoteSet = true;
      st.remoteMLines = mlines;
    }
    flushICE();
    if (!isOffer) return {};

    return sendLocalDescription(false);
  }

  if (m.Kind == kIce && m.ICE) {
    {
      std::lock_guard<std::mutex> l(st.mu);
      if (st.negotiated && m.From != st.peerID) return {};
    }
    const IceCandidate& c = *m.ICE;
    const size_t bytes = c.candidate.size() + c.sdpMid.value_or("").size() + c.usernameFragment.value_or("").size();
    // Before the remote description candidates wait, after it they are added: either way at
    // most kMaxEarlyICE of at most kMaxEarlyICEBytes each; the rest are dropped.
    bool late = false, add = false, firstDrop = false;
    {
      std::lock_guard<std::mutex> l(st.mu);
      late = st.remoteSet;
      // The two phases count separately, so up to kMaxEarlyICE candidates may be taken in each.
      const size_t taken = late ? st.lateICE : st.pendingICE.size();
      if (bytes <= kMaxEarlyICEBytes && taken < kMaxEarlyICE) {
        if (!late) {
          st.pendingICE.push_back(c);
          return {};
        }
        st.lateICE++;
        add = true;
      } else {
        bool& dropped = late ? st.lateICEDropped : st.earlyICEDropped;
        firstDrop = !dropped;
        dropped = true;
      }
    }
    if (add) return addCandidate(c);
    if (firstDrop)
      logf(base::Sprintf(late ? "ICE candidate 超出上限(最多 %d 条,每条最多 %d 字节),其余的丢弃"
                              : "早到的 ICE candidate 超出上限(最多 %d 条,每条最多 %d 字节),其余的丢弃",
                         kMaxEarlyICE, kMaxEarlyICEBytes));
    return {};
  }
  return {};
}

// Creates the offer or the answer, makes it the local description and sends it.
base::Error Peer::sendLocalDescription(bool offer) {
  // type serves both as the field name in the reply and as the type in the message sent. Setting
  // the local description starts candidate gathering, so onCandidate may send candidates before
  // the description itself goes out; pendingICE on the receiving side holds them.
  State& st = *s_;
  const char* type = offer ? "offer" : "answer";
  const std::string failed = base::Sprintf("创建 %s 失败", type);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(st.webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
  const GstStructure* reply = nullptr;
  base::Error e = awaitPromise(p, failed.c_str(), &reply);
  GstWebRTCSessionDescription* desc = nullptr;
  // The structure gives out a copy of the description, so desc survives the promise and is freed
  // below.
  if (!e && reply) gst_structure_get(reply, type, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  gst_promise_unref(p);
  if (e) return e;
  if (!desc) return base::Error(failed);
  GstPromise* lp = gst_promise_new();
  g_signal_emit_by_name(st.webrtc, "set-local-description", desc, lp);
  e = awaitPromise(lp, "设置本地描述失败");
  gst_promise_unref(lp);
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription sd{type, text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  if (e) return e;
  return st.sig->Send(offer ? kOffer : kAnswer, sd);
}

// An empty candidate is accepted without effect. Line breaks are refused, as a candidate is a
// single SDP line. A missing index counts as 0; with one m-line in the remote description 0 passes
// and 1 is refused. The signal returns no result, so success means only that the candidate was
// handed over.
base::Error Peer::addCandidate(const IceCandidate& c) {
  if (c.candidate.empty()) return {};
  if (c.candidate.find('\n') != std::string::npos || c.candidate.find('\r') != std::string::npos)
    return base::Error("ICE candidate 无效");
  const guint mline = c.sdpMLineIndex ? *c.sdpMLineIndex : 0;
  guint mlines = 0;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    mlines = s_->remoteMLines;
  }
  if (mline >= mlines)
    return base::Error(base::Sprintf("ICE candidate 无效: m-line %d 超出远端描述的 %d 条", mline, mlines));
  g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", mline, c.candidate.c_str());
  return {};
}

// The queue is swapped out under mu and worked through without it, since addCandidate locks mu
// itself. A bad candidate is logged and the others still go in.
void Peer::flushICE() {
  std::vector<IceCandidate> taken;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    taken.swap(s_->pendingICE);
  }
  for (const auto& c : taken)
    if (auto e = addCandidate(c)) logf(base::Sprintf("补交 ICE candidate 失败: %v", e));
  if (!taken.empty()) logf(base::Sprintf("补交了 %d 条早到的 ICE candidate", taken.size()));
}

// Later calls return at once. closed is set first, so SendPCM refuses frames and a "closed" state
// caused by teardown is not taken for the peer's doing; the bye goes out before the pipeline
// stops.
base::Error Peer::Close() {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
  }
  (void)s_->sig->Send(kBye);
  s_->teardown();
  return {};
}

}  // namespace voice
