/*
 * Checks the G.711 µ-law conversion first sample by sample against fixed values, then over all 256
 * codes, then through the codec's frame interface. The codec test compares Encode with
 * linearToULaw, so it leans on the two tests before it for the values themselves. Decode is
 * checked for how much it writes when payload and buffer differ in length.
 */
#include "audio/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(G711, KnownValues) {
  struct Enc {
    int16_t in;
    uint8_t out;
  } enc[] = {{0, 0xFF}, {1, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {-32767, 0x00},
             {32635, 0x80}, {-32635, 0x00}, {100, 0xF2}, {-100, 0x72}, {1000, 0xCE}};
  // Loud samples clip: 32635 and 32767 both give 0x80, which decodes to 32124. Quiet ones round,
  // as 100 gives 0xF2, which decodes to 104.
  for (auto [in, out] : enc) EXPECT_EQ(int(voice::linearToULaw(in)), int(out)) << in;
  struct Dec {
    uint8_t in;
    int16_t out;
  } dec[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0x0F, -16764}, {0x8F, 16764}, {0xF2, 104}};
  for (auto [in, out] : dec) EXPECT_EQ(voice::ulawToLinear(in), out) << int(in);
}

TEST(G711, EveryCodeSurvivesARoundTrip) {
  // Both zeros (0x7F and 0xFF) decode to 0, which encodes as 0xFF; every other code
  // comes back as itself, and decoded values fall as the code rises within each sign.
  for (int b = 0; b < 256; b++) {
    int16_t v = voice::ulawToLinear(uint8_t(b));
    uint8_t back = voice::linearToULaw(v);
    EXPECT_EQ(int(back), b == 0x7F ? 0xFF : b) << b;
    // Codes 0 and 0x80 are the loudest of their sign, so they have no louder neighbour below them
    // to compare with.
    if (b != 0 && b != 0x80) {
      EXPECT_GT(std::abs(voice::ulawToLinear(uint8_t(b - 1))), std::abs(v)) << b;
    }
  }
}

TEST(G711, CodecFramesAndBounds) {
  voice::g711Codec c;
  EXPECT_EQ(c.Name(), "G.711 µ-law");
  EXPECT_EQ(c.MimeType(), "audio/PCMU");
  EXPECT_EQ(c.SampleRate(), 8000);
  EXPECT_EQ(c.Channels(), 1);
  EXPECT_EQ(c.FrameSamples(), 160);

  std::vector<int16_t> frame(160);
  // A ramp from -30000 in steps of 397 crosses both signs; its last value, 33123, wraps to -32413.
  for (size_t i = 0; i < frame.size(); i++) frame[i] = int16_t(i * 397 - 30000);
  auto enc = c.Encode(frame);
  ASSERT_TRUE(enc.ok());
  ASSERT_EQ(enc->size(), 160u);
  for (size_t i = 0; i < frame.size(); i++) EXPECT_EQ((*enc)[i], voice::linearToULaw(frame[i]));
  EXPECT_TRUE(c.Encode({})->empty());

  base::Bytes payload(200, 0x80);
  // One sample more than Decode is given, so that the 7 at its end shows any write past 160.
  std::vector<int16_t> out(161, 7);
  auto n = c.Decode(payload, std::span<int16_t>(out.data(), 160));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 160u);
  EXPECT_EQ(out[159], 32124);
  EXPECT_EQ(out[160], 7) << "wrote past the buffer";
  // A payload shorter than the buffer sets the count: 3 bytes give 3 samples.
  auto short_ = c.Decode(base::Bytes(3, 0xFF), out);
  EXPECT_EQ(*short_, 3u);
}

}  // namespace
