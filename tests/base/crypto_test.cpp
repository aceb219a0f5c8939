/*
 * Checks the hex, random, hash, AES-GCM and Argon2id functions against fixed answers, and against
 * each other where the input is random. Hex and HexOf turn a table's text into bytes and a result
 * back into text, so expected values stay readable strings. Both unwrap with value(), so they suit
 * calls that must succeed, while the tests of refusals look at ok() or error(). Sealed data is the
 * ciphertext followed by its tag, a layout that the tables and the offsets in the tampering cases
 * depend on.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace base {
namespace {

Bytes Hex(std::string_view h) { return FromHex(h).value(); }
std::string HexOf(const Result<Bytes>& r) { return ToHex(r.value()); }

TEST(Hex, RoundTripAndErrors) {
  const Bytes all = [] {
    Bytes b;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(FromHex(ToHex(all)).value(), all);
  EXPECT_EQ(ToHex(AsBytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(FromHex("01ABfF").value(), (Bytes{0x01, 0xab, 0xff}));
  EXPECT_TRUE(FromHex("").value().empty());
  // An odd digit count, a non-digit in second and in first place, a leading space, and a 0x
  // prefix, whose x is no hex digit.
  for (const char* bad : {"abc", "0g", "zz00", " 0", "0x00"}) EXPECT_FALSE(FromHex(bad).ok()) << bad;
}

TEST(Random, FillsAndDiffers) {
  const Bytes a = RandomBytes(32).value(), b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).value().empty());
  Bytes buf(4096, 0);
  // The returned error tests false on success, so ASSERT_FALSE means the fill worked.
  ASSERT_FALSE(RandomFill(buf));
  EXPECT_NE(buf, Bytes(4096, 0));
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(ToHex(Sha256Sum(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256Sum({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, IncrementalMatchesOneShotAndRestarts) {
  // 56 bytes leave too little of the 64-byte block for the padding byte and the 8-byte length, so
  // Final has to process a second block.
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  Sha256 h;
  for (size_t i = 0; i < msg.size(); i += 7) h.Update(AsBytes(std::string_view(msg).substr(i, 7)));
  EXPECT_EQ(ToHex(h.Final()), want);
  // Final must leave the object as new: the digest of "abc" comes out right only if nothing of msg
  // is left in h.
  h.Update(AsBytes("abc"));
  EXPECT_EQ(h.Final(), Sha256Sum(AsBytes("abc")));
  EXPECT_EQ(ToHex(Sha256Sum(AsBytes(msg))), want);
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    // Bytes(20, 0x0b) is twenty bytes of 0x0b; written with braces it would be the two bytes 20
    // and 0x0b.
    Bytes key;
    std::string msg, want;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(HmacSha256(c.key, AsBytes(c.msg))), c.want) << c.msg;
}

TEST(Blake2b256, KnownAnswersAndIncremental) {
  EXPECT_EQ(ToHex(Blake2b256Sum({})), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(ToHex(Blake2b256Sum(AsBytes("abc"))),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  Blake2b256 h;
  h.Update(AsBytes("a"));
  // An empty update between two others must not change the digest.
  h.Update({});
  h.Update(AsBytes("bc"));
  EXPECT_EQ(ToHex(h.Final()), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // More than one 128-byte block, fed unevenly.
  const Bytes big = RandomBytes(1000).value();
  // Reuses h after Final, so this also relies on the restart. 1000 bytes make seven pieces of 129
  // and one of 97; the min is needed because subspan, unlike substr, does not shorten a count that
  // runs past the end.
  for (size_t i = 0; i < big.size(); i += 129) h.Update(std::span(big).subspan(i, std::min<size_t>(129, big.size() - i)));
  EXPECT_EQ(h.Final(), Blake2b256Sum(big));
}

// Test cases 13, 14 and 16 of the GCM submission (AES-256).
TEST(AesGcm, KnownAnswers) {
  struct Case {
    const char *key, *nonce, *pt, *aad, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
       "a0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e639"
       "3ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes key = Hex(c.key), nonce = Hex(c.nonce), pt = Hex(c.pt), aad = Hex(c.aad);
    const std::string sealed = HexOf(AesGcmSeal(key, nonce, pt, aad));
    // Seal returns one buffer, so the table's separate ct and tag are joined to compare. The
    // std::string is needed because two char pointers cannot be added.
    EXPECT_EQ(sealed, std::string(c.ct) + c.tag);
    EXPECT_EQ(AesGcmOpen(key, nonce, Hex(sealed), aad).value(), pt);
  }
}

TEST(AesGcm, TamperingIsAnAuthenticationError) {
  const Bytes key = RandomBytes(32).value(), nonce = RandomBytes(12).value();
  const Bytes aad{'h', 'd', 'r'}, pt{'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes sealed = AesGcmSeal(key, nonce, pt, aad).value();
  ASSERT_EQ(sealed.size(), pt.size() + kAesGcmTagSize);
  // Takes b by value, so the shared original stays intact and each case differs from it in one
  // bit.
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  // The first seven cases alter one input and keep the rest valid. The last passes 15 bytes, one
  // less than the 16-byte tag, and must give the same kAuthFailed, so callers have one error to
  // check for.
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  } cases[] = {
      {"ciphertext", key, nonce, flipped(sealed, 0), aad},
      {"tag", key, nonce, flipped(sealed, sealed.size() - 1), aad},
      {"aad", key, nonce, sealed, flipped(aad, 2)},
      {"no aad", key, nonce, sealed, {}},
      {"nonce", key, flipped(nonce, 11), sealed, aad},
      {"key", flipped(key, 31), nonce, sealed, aad},
      {"truncated", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
      {"shorter than a tag", key, nonce, Bytes(15, 0), aad},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(kAuthFailed)) << c.name << ": " << r.error().Text();
  }
}

TEST(AesGcm, InPlaceMatchesTheCopyingForm) {
  const Bytes key(32, 0x42), nonce(12, 7), aad = {1, 2, 3};
  Bytes pt(1000);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = uint8_t(i * 31);
  const Bytes want = AesGcmSeal(key, nonce, pt, aad).value();

  Bytes buf = pt;
  // Grow the buffer before taking spans of it: resize may move the storage and leave earlier spans
  // dangling.
  buf.resize(pt.size() + kAesGcmTagSize);
  // Input and output start at the same address; the 1000 plaintext bytes are overwritten and the
  // tag goes behind them.
  ASSERT_FALSE(AesGcmSealInto(key, nonce, std::span(buf).first(pt.size()), aad, buf));
  EXPECT_EQ(buf, want);
  ASSERT_FALSE(AesGcmOpenInto(key, nonce, buf, aad, std::span(buf).first(pt.size())));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(pt.size())), pt);

  // A failed check leaves the output zeroed; a wrong output size is refused.
  Bytes bad = want;
  bad[5] ^= 1;
  // Filled with 0xAA so that the zeros expected below can only come from the call.
  Bytes out(pt.size(), 0xAA);
  EXPECT_TRUE(AesGcmOpenInto(key, nonce, bad, aad, out).Is(kAuthFailed));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
  // 999 bytes: one too few for the opened text and 17 too few for the sealed form.
  Bytes small(pt.size() - 1);
  EXPECT_TRUE(AesGcmOpenInto(key, nonce, want, aad, small));
  EXPECT_TRUE(AesGcmSealInto(key, nonce, pt, aad, small));
}

TEST(AesGcm, KeyAndNonceSizes) {
  const Bytes nonce(12, 7), pt{1, 2, 3};
  // The key length selects AES-128, AES-192 or AES-256.
  for (size_t n : {16, 24, 32}) {
    const Bytes key(n, 9);
    EXPECT_EQ(AesGcmOpen(key, nonce, AesGcmSeal(key, nonce, pt, {}).value(), {}).value(), pt) << n;
  }
  for (size_t n : {0, 15, 31, 33, 64}) EXPECT_FALSE(AesGcmSeal(Bytes(n, 1), nonce, pt, {}).ok()) << n;
  // Lengths on both sides of the required 12 are refused, for sealing and opening alike.
  for (size_t n : {0, 8, 11, 13, 16}) {
    EXPECT_FALSE(AesGcmSeal(Bytes(32, 1), Bytes(n, 1), pt, {}).ok()) << n;
    EXPECT_FALSE(AesGcmOpen(Bytes(32, 1), Bytes(n, 1), Bytes(32, 0), {}).ok()) << n;
  }
}

// Expected values from the argon2 command-line tool, e.g.
// echo -n password | argon2 somesalt -id -t 2 -m 10 -p 1 -l 32 -r
TEST(Argon2id, MatchesReferenceTool) {
  // The numbers are passes, memory in KiB, lanes and output bytes. The tool's -m is a power of
  // two, so -m 10 is 1024 here.
  EXPECT_EQ(HexOf(Argon2idRaw(AsBytes("password"), AsBytes("somesalt"), 2, 1024, 1, 32)),
            "ec57ec9c0eaf51eeea2e92ffdcaa9cdee478f1927215b515b7b8d66657f41ed9");
  EXPECT_EQ(HexOf(Argon2idRaw(AsBytes("password"), AsBytes("somesalt"), 3, 4096, 4, 64)),
            "14ee1c59332ff62518fbd541b95b909cc902bfafd6af13019767240c52f2b798"
            "9056a7894489c3e34a93ecb289fe0a52fbe40fac61af8525b8b9415e956cc8a0");
}

TEST(Argon2id, BadParametersAreErrors) {
  struct Case {
    const char* name;
    std::string salt;
    // t is the passes and m the memory in KiB. Four lanes need at least 8 * 4 = 32, so the case
    // with 31 is one short.
    uint32_t t, m, lanes;
    size_t out;
  } cases[] = {
      {"salt too short", "short", 1, 64, 1, 32},
      {"no passes", "somesalt", 0, 64, 1, 32},
      {"memory below 8 KiB per lane", "somesalt", 1, 31, 4, 32},
      {"no lanes", "somesalt", 1, 64, 0, 32},
      {"output too short", "somesalt", 1, 64, 1, 3},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = Argon2idRaw(AsBytes("password"), AsBytes(c.salt), c.t, c.m, c.lanes, c.out);
    EXPECT_FALSE(r.ok()) << c.name;
    // The prefix shows which function refused the parameters.
    EXPECT_NE(r.error().Text().find("argon2id: "), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace base
