/*
 * Converts between 16-bit samples and µ-law bytes, one byte per sample, with the frame methods
 * looping over the two sample functions. Decoding stops at the shorter of payload and output.
 */
#include "audio/codec.h"

#include <algorithm>
#include <array>

namespace voice {

namespace {

// Position of the highest set bit of i (floor of log2 i); entry 0 is 0.
constexpr std::array<uint8_t, 256> kSegment = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 2; i < 256; i++) t[i] = uint8_t(t[i / 2] + 1);
  return t;
}();

constexpr int kClip = 32635;
constexpr int kBias = 0x84;

}  // namespace

uint8_t linearToULaw(int16_t sample) {
  int s = sample;
  int sign = s < 0 ? 0x80 : 0;
  int mag = s < 0 ? -s : s;
  // Clipping keeps mag + kBias at most 32767, so the shifted table index stays within 255.
  if (mag > kClip) mag = kClip;
  mag += kBias;
  int exponent = kSegment[(mag >> 7) & 0xFF];
  int mantissa = (mag >> (exponent + 3)) & 0x0F;
  // 1000 becomes 1132 with the bias: exponent 3, mantissa 1, byte 0xCE, which decodes to 988.
  return uint8_t(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

int16_t ulawToLinear(uint8_t byte) {
  int v = uint8_t(~byte);
  int t = (((v & 0x0F) << 3) + kBias) << ((v >> 4) & 7);
  return int16_t((v & 0x80) ? kBias - t : t - kBias);
}

base::Result<size_t> g711Codec::Decode(std::span<const uint8_t> payload, std::span<int16_t> out) {
  size_t n = std::min(payload.size(), out.size());
  for (size_t i = 0; i < n; i++) out[i] = ulawToLinear(payload[i]);
  return n;
}

base::Result<base::Bytes> g711Codec::Encode(std::span<const int16_t> frame) {
  base::Bytes out(frame.size());
  for (size_t i = 0; i < frame.size(); i++) out[i] = linearToULaw(frame[i]);
  return out;
}

}  // namespace voice
