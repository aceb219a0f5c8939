/*
 * Checks how a pass phrase becomes a room name and a key, and how a box made from a key seals and
 * opens messages. Derivation is held to fixed answers, so any change to its salt or cost shows up
 * here. Sealing is random, so it is tested by round trip, by size and by the errors that a wrong
 * key, a changed byte or a short input must give.
 */
#include "audio/crypto.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace {

// Expected bytes from the argon2 command-line tool:
//   printf %s PASS | argon2 quenbrow:sound:k7:1984 -id -t 3 -m 18 -p 4 -l 64 -r
TEST(VoiceDerive, KnownAnswersWithTheRealCost) {
  // Room and key are both written in hex. Derive returns the room as such text but the key as
  // bytes, hence the ToHex below.
  struct Case {
    std::string pass, room, key;
  } cases[] = {
      {"123456", "94f017460d4d130abd1da27028ec287a5a24b9df22e9787c931b0cc33499c17c",
       "57686f4bb822d1093c06bca3cd57daf7076de9f4e969bceae68be91b66a3a847"},
      // A trailing blank is part of the pass phrase.
      {"123456 ", "4c8e2fa7c2965e4f79a0c1875dc3d433d8cd84483938cab281f170295dc3b6c3",
       "68785fec63d605700b3c2ebeb7bdee85a96b6041d0c8fb42c29c466b235e5272"},
      // The client's 64-character secret is taken byte for byte like a code.
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "ee1cd2bbbdde9ebded806182ea7fe0b6509b50bed8391205a2ee1bbce6bf078b",
       "98113e7333643d3e54254d977fe18ebf94e2f1eb29abe16041275b193876410b"},
  };
  for (const auto& tc : cases) {
    auto d = voice::Derive(tc.pass);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->room, tc.room) << tc.pass;
    EXPECT_EQ(base::ToHex(d->key), tc.key) << tc.pass;
  }
}

TEST(VoiceBox, SealAndOpen) {
  // Two valid keys of 32 bytes that differ only in content, so a failure to open comes from the
  // key's value, not its length.
  base::Bytes key(32, 7), other(32, 8);
  auto box = voice::NewBox(key);
  ASSERT_TRUE(box.ok());
  auto otherBox = voice::NewBox(other);
  ASSERT_TRUE(otherBox.ok());

  std::string text = R"({"kind":"hello","from":"0011223344556677"})";
  auto a = box->Seal(base::AsBytes(text));
  auto b = box->Seal(base::AsBytes(text));
  ASSERT_TRUE(a.ok() && b.ok());
  // Sealing adds 28 bytes to the text; an empty text therefore seals to exactly 28.
  EXPECT_EQ(a->size(), text.size() + 28);
  EXPECT_NE(*a, *b) << "a fresh nonce for every seal";
  auto opened = box->Open(*a);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  EXPECT_TRUE(otherBox->Open(*a).error().Is(base::kAuthFailed));
  base::Bytes flipped = *a;
  // One flipped bit must spoil the whole message. The change is made on a copy, leaving the sealed
  // original intact.
  flipped[20] ^= 1;
  EXPECT_TRUE(box->Open(flipped).error().Is(base::kAuthFailed));

  auto empty = box->Seal({});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 28u);
  auto none = box->Open(*empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // At 27 bytes the input is below the smallest sealed size, which is reported as malformed rather
  // than as failed authentication.
  EXPECT_TRUE(box->Open(std::span<const uint8_t>(empty->data(), 27)).error().Is(voice::kFrameMalformed));

  EXPECT_FALSE(voice::NewBox(base::Bytes(31, 1)).ok());
}

}  // namespace
