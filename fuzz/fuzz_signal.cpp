// The voice helper's signalling messages as they arrive: sealed binary messages, opened and
// decoded, and the session descriptions they carry, parsed as the peer parses them. The
// first byte picks how the rest arrives: as it stands (a message not sealed with the room's
// key, which is never taken), or sealed here with the key (so that the decoder behind the
// seal is reached). A message taken is not this helper's own, and written again reads back
// the same; a description that parses reads back the same once written out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gst/sdp/sdp.h>

#include "audio/crypto.h"
#include "audio/signal.h"

namespace {

using namespace voice;

const Box& box() {
  static const Box b = NewBox(std::vector<uint8_t>(32, 0x5A)).value();
  return b;
}

const std::string kSelf = "00112233aabbccdd";

// The text of an SDP parsed and written out again; none when it does not parse.
std::optional<std::string> sdpText(const std::string& text) {
  GstSDPMessage* sdp = nullptr;  // refused before the parser when empty or holding a NUL, as the peer does
  if (text.empty() || text.find('\0') != std::string::npos ||
      gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return std::nullopt;
  }
  gchar* out = gst_sdp_message_as_text(sdp);
  std::string s = out ? out : "";
  g_free(out);
  gst_sdp_message_free(sdp);
  return s;
}

void taken(const SignalMsg& m) {
  if (m.From == kSelf) __builtin_trap();
  auto again = DecodeSignalMsg(EncodeSignalMsg(m));
  if (!again || !(*again == m)) __builtin_trap();
  if (m.SDP) {
    if (auto once = sdpText(m.SDP->sdp)) {
      auto twice = sdpText(*once);
      if (!twice || *twice != *once) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (OpenSignalMsg(box(), rest, kSelf)) __builtin_trap();  // not sealed with the key
    return 0;
  }
  auto sealed = box().Seal(rest);
  if (!sealed) __builtin_trap();
  auto m = OpenSignalMsg(box(), *sealed, kSelf);
  auto direct = DecodeSignalMsg(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  if (m.has_value() != (direct && direct->From != kSelf)) __builtin_trap();
  if (m) taken(*m);
  return 0;
}
