/*
 * Carries signalling messages as sealed JSON over one WebSocket. Send stamps the sender id,
 * encodes, seals and writes; incoming binary messages are opened, decoded, filtered for own echoes
 * and pushed onto a bounded channel, which closes when the connection ends. DialSignal prepares
 * the room URL, a fresh random id and the channel before it connects, because the connection's
 * callbacks use the id and the channel.
 */
#include "audio/signal.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/entrances.h"
#include "base/format.h"
#include "base/json.h"

namespace voice {

namespace {

using ojson = nlohmann::ordered_json;

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up index the table correctly: 0xE4 gives 14 and 4,
  // written "%E4". A signed char could shift to a negative index.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

base::Result<std::optional<SessionDescription>> decodeSDP(const ojson& obj) {
  // No "sdp" value is not an error: the message simply carries no description. A value of another
  // type than object is refused below.
  if (base::PresenceOf(obj, "sdp") != base::Presence::Value) return std::optional<SessionDescription>();
  const ojson& v = obj["sdp"];
  if (!v.is_object()) return base::Error("json: \"sdp\": want object");
  SessionDescription d;
  // A missing member becomes an empty string, so callers cannot tell it from an empty one.
  for (auto [key, field] : {std::pair{"type", &d.type}, {"sdp", &d.sdp}}) {
    auto s = base::GetOptional<std::string>(v, key);
    if (!s) return s.error();
    *field = s->value_or("");
  }
  return std::optional<SessionDescription>(std::move(d));
}

base::Result<std::optional<IceCandidate>> decodeICE(const ojson& obj) {
  if (base::PresenceOf(obj, "ice") != base::Presence::Value) return std::optional<IceCandidate>();
  const ojson& v = obj["ice"];
  if (!v.is_object()) return base::Error("json: \"ice\": want object");
  IceCandidate c;
  auto cand = base::GetOptional<std::string>(v, "candidate");
  if (!cand) return cand.error();
  c.candidate = cand->value_or("");
  // Unlike the candidate text, these two stay unset when missing, which keeps "not given" apart
  // from an empty string.
  for (auto [key, field] : {std::pair{"sdpMid", &c.sdpMid}, {"usernameFragment", &c.usernameFragment}}) {
    auto s = base::GetOptional<std::string>(v, key);
    if (!s) return s.error();
    *field = *s;
  }
  auto idx = base::GetOptional<int64_t>(v, "sdpMLineIndex");
  if (!idx) return idx.error();
  if (*idx) {
    // Checked in 64 bits before narrowing; otherwise 65536 would wrap to index 0 and name the
    // wrong media section.
    if (**idx < 0 || **idx > 65535) return base::Error("json: \"sdpMLineIndex\": out of range");
    c.sdpMLineIndex = uint16_t(**idx);
  }
  return std::optional<IceCandidate>(std::move(c));
}

}  // namespace

std::string EncodeSignalMsg(const SignalMsg& m) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the key
  // order on the wire.
  ojson j;
  j["kind"] = m.Kind;
  j["from"] = m.From;
  if (m.SDP) {
    ojson d;
    d["type"] = m.SDP->type;
    d["sdp"] = m.SDP->sdp;
    j["sdp"] = std::move(d);
  }
  if (m.ICE) {
    ojson c;
    c["candidate"] = m.ICE->candidate;
    // An unset field is written as an explicit null, so all four candidate keys are present in
    // each "ice" object.
    c["sdpMid"] = m.ICE->sdpMid ? ojson(*m.ICE->sdpMid) : ojson(nullptr);
    c["sdpMLineIndex"] = m.ICE->sdpMLineIndex ? ojson(*m.ICE->sdpMLineIndex) : ojson(nullptr);
    c["usernameFragment"] = m.ICE->usernameFragment ? ojson(*m.ICE->usernameFragment) : ojson(nullptr);
    j["ice"] = std::move(c);
  }
  return base::Dump(j);
}

base::Result<SignalMsg> DecodeSignalMsg(std::string_view json) {
  auto j = base::Parse<ojson>(json);
  if (!j) return j.error();
  if (!j->is_object()) return base::Error("json: want object");
  SignalMsg m;
  for (auto [key, field] : {std::pair{"kind", &m.Kind}, {"from", &m.From}}) {
    auto s = base::GetOptional<std::string>(*j, key);
    if (!s) return s.error();
    *field = s->value_or("");
  }
  auto sdp = decodeSDP(*j);
  if (!sdp) return sdp.error();
  m.SDP = std::move(*sdp);
  auto ice = decodeICE(*j);
  if (!ice) return ice.error();
  m.ICE = std::move(*ice);
  return m;
}

std::optional<SignalMsg> OpenSignalMsg(const Box& box, std::span<const uint8_t> sealed, std::string_view self) {
  auto plain = box.Open(sealed);
  if (!plain) return std::nullopt;
  auto msg = DecodeSignalMsg(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The sender id is known only after opening and decoding, so echoes are filtered here. All
  // failures give the same empty result, with no reason reported.
  if (!msg || msg->From == self) return std::nullopt;
  return std::move(*msg);
}

base::Result<std::string> newPeerID() {
  auto b = base::RandomBytes(8);
  if (!b) return b.error();
  return base::ToHex(*b);
}

std::string defaultRelay() { return base::OfficialEntrances().front(); }

base::Result<std::string> roomURL(const std::string& relay, const std::string& room) {
  auto r = boost::urls::parse_uri_reference(relay);
  if (!r) return base::Error::Wrap("服务器地址无效: " + r.error().message(), base::Error(r.error().message()));
  boost::urls::url u(*r);
  std::vector<std::pair<std::string, std::string>> params;
  // Decodes each parameter, with '+' read as a space, into strings of its own, so that u can be
  // changed afterwards. A key without a value becomes one with an empty value: "a" is written back
  // as "a=".
  for (auto p : u.params(boost::urls::encoding_opts(true, false, false)))
    if (p.key != "room") params.emplace_back(p.key, p.has_value ? p.value : "");
  params.emplace_back("room", room);
  // Stable, so repeated keys keep their relative order. The query "z=1&room=old&a=2" with room "x
  // y" ends as "a=2&room=x+y&z=1".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += queryEscape(k) + "=" + queryEscape(v);
  }
  // The text is already escaped; the encoded setter keeps its percent signs from being escaped a
  // second time.
  u.set_encoded_query(q);
  return std::string(u.buffer());
}

base::Result<std::unique_ptr<Signal>> Signal::DialSignal(const base::Context& ctx, const std::string& relay,
                                                         const std::string& room, const Box& box, SignalOptions opt) {
  auto url = roomURL(relay, room);
  if (!url) return url.error();
  auto id = newPeerID();
  if (!id) return id.error();

  std::unique_ptr<Signal> s(new Signal());
  s->id_ = *id;
  s->in_ = std::make_shared<base::Chan<SignalMsg>>(kSignalQueue);
  s->box_ = box;

  base::WsOptions o;
  o.headers = {{"User-Agent", "tandril-audio/1.0"}};
  o.handshake_timeout = base::seconds(15);
  o.dial_timeout = base::seconds(20);
  o.read_limit = kSignalReadLimit;
  o.read_timeout = base::seconds(70);
  o.ping_interval = base::seconds(30);
  o.write_timeout = base::seconds(10);
  o.clock = opt.clock;
  // The reader: runs on the connection's thread and never waits.
  o.on_message = [in = s->in_, box, self = *id](base::WsMessage&& m) {
    if (m.type != base::WsType::Binary) return;
    // TryPush does not wait for room: when the channel is full the message is lost, and the
    // connection's thread goes on.
    if (auto msg = OpenSignalMsg(box, m.data, self)) in->TryPush(std::move(*msg));
  };
  // Closing the channel is how a reader of In() learns that the connection has ended.
  o.on_end = [in = s->in_](const base::Error&) { in->Close(); };

  base::WsRefusal refusal;
  auto conn = base::WsConn::Dial(ctx, *url, std::move(o), &refusal);
  if (!conn) {
    // A non-zero status means that the server answered the upgrade with an HTTP refusal; the
    // original error stays wrapped inside.
    if (refusal.status) return base::Error::Wrap(base::Sprintf("%v (HTTP %d)", conn.error(), refusal.status), conn.error());
    return conn.error();
  }
  s->conn_ = std::move(*conn);
  return s;
}

Signal::~Signal() { Close(); }

base::Error Signal::Send(const SignalKind& kind, std::optional<SessionDescription> sdp,
                         std::optional<IceCandidate> ice) {
  SignalMsg m{kind, id_, std::move(sdp), std::move(ice)};
  std::string text = EncodeSignalMsg(m);
  auto sealed = box_.Seal(base::AsBytes(text));
  if (!sealed) return sealed.error();
  {
    std::lock_guard<std::mutex> l(mu_);
    // The lock covers only this check, so a Close may still come between it and the write; the
    // result is then whatever the connection's write returns.
    if (closed_) return kSignalClosed;
  }
  // The connection serialises its own writes; no lock is held over the network.
  return conn_->WriteBinary(*sealed);
}

base::Error Signal::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error();
    // Set under the lock, so just one caller goes on to abort the connection, even when the
    // destructor follows an explicit Close.
    closed_ = true;
  }
  // conn_ is null when dialling failed, since DialSignal then destroys a Signal that never got a
  // connection.
  return conn_ ? conn_->Abort() : base::Error();
}

}  // namespace voice
