/*
 * Pins the client's key derivation to fixed answers and checks the box that seals and opens
 * messages. The derivation tests run once at the real cost against a reference tool, then at a
 * lowered cost for properties that do not depend on it. The box tests check the byte layout first,
 * which the refusal test builds on, and then one box used by several threads. Each box test gets
 * its own box under the same fixed key, so no test leaves state for the next.
 */
#include "client/core/crypto.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/crypto.h"

namespace tandril {
namespace {

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Made with Debian's argon2 tool: echo -n <password> | argon2 <salt> -id -t 3 -k 262144 -p 4 -l 64 -r
TEST(Kdf, KnownAnswersWithTheRealCost) {
  // No lowered cost is in force here, so a change of cost, salt or output split shows up as a
  // different answer.
  auto room = Derive("123456");
  ASSERT_TRUE(room.ok()) << room.error().Text();
  EXPECT_EQ(room->id, "7d8d1c7e634220365e6f01757df06ca1aa5f064e208b11934aed83e0532b8118");
  EXPECT_EQ(base::ToHex(room->key), "15434825b39332f24ab416b8e4c44afc8342e0719737352f19b892b65d1ffe72");

  auto acct = DeriveAccount("13800138000", "correct horse");
  ASSERT_TRUE(acct.ok()) << acct.error().Text();
  EXPECT_EQ(acct->id, "e989265d710eee807cbf0ba245aaafe6b7194c74754990918572d691ec7e443e");
  EXPECT_EQ(base::ToHex(acct->key), "4724d3f331bd57bbb6cd69778d44e4faa7858c72cf0a41dd307c63a9930bb0f4");
}

TEST(Kdf, InputsThatMatter) {
  // Lowered for this scope only. Argon2 needs 8 KiB for each lane, so 4 lanes need 32 and the 64
  // here is enough.
  ScopedKdfCostForTest cheap({1, 64, 4});
  const DerivedKeys a = *Derive("123456"), again = *Derive("123456"), b = *Derive("123457");
  EXPECT_EQ(a.id, again.id);
  EXPECT_EQ(a.key, again.key);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.key, b.key);
  // 64 hex digits spell 32 bytes; with the 32 raw key bytes that makes 64, the output length in
  // the tool's command above.
  EXPECT_EQ(a.id.size(), 64u);
  EXPECT_EQ(a.key.size(), 32u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const DerivedKeys p1 = *DeriveAccount("13800138000", "pw"), p2 = *DeriveAccount("13800138001", "pw");
  EXPECT_NE(p1.id, p2.id);
  EXPECT_NE(p1.key, p2.key);
  // The phone enters only the salt: the password is not the phone.
  EXPECT_NE(DeriveAccount("1", "pw")->id, DeriveAccount("", "1pw")->id);
}

TEST(Kdf, FailureIsAnErrorNotAKey) {
  ScopedKdfCostForTest impossible({1, 1, 4});  // below Argon2's minimum memory
  EXPECT_FALSE(Derive("123456").ok());
  EXPECT_FALSE(DeriveAccount("1", "2").ok());
}

class BoxTest : public ::testing::Test {
 protected:
  Box box = *NewBox(base::Bytes(32, 0x42));
};

TEST_F(BoxTest, LayoutAndRoundTrip) {
  const base::Bytes prefix = B("HDR");
  auto sealed = box.Seal(prefix, B("aad"), {});
  ASSERT_TRUE(sealed.ok());
  // The 28 bytes are a 12-byte nonce and a 16-byte tag, all that an empty message adds after the
  // prefix. Open must be given the bytes behind the prefix.
  EXPECT_EQ(sealed->size(), prefix.size() + 28);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), sealed->begin()));
  auto empty = box.Open(B("aad"), std::span(*sealed).subspan(prefix.size()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const base::Bytes msg(65536, 0x5a);
  const base::Bytes s1 = *box.Seal({}, B("h"), msg), s2 = *box.Seal({}, B("h"), msg);
  EXPECT_NE(s1, s2);  // fresh nonce each time
  EXPECT_EQ(*box.Open(B("h"), s1), msg);
  // The nonce is the first 12 bytes: opening with base's AES-GCM directly agrees.
  EXPECT_EQ(*base::AesGcmOpen(base::Bytes(32, 0x42), std::span(s1).first(12), std::span(s1).subspan(12), B("h")), msg);
  EXPECT_EQ(Box::NonceSize(), 12u);
  EXPECT_EQ(Box::Overhead(), 16u);
}

TEST_F(BoxTest, OpenRefusesShortChangedOrMisboundInput) {
  // One byte short of nonce plus tag, so it is a malformed frame and not a failed authentication.
  EXPECT_TRUE(box.Open({}, base::Bytes(27, 0)).error().Is(errBadFrame));
  EXPECT_EQ(errBadFrame.Text(), "帧格式错误");
  const base::Bytes sealed = *box.Seal({}, B("aad"), B("payload"));
  // Covers all three regions: 12 nonce bytes, 7 of payload and 16 of tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    base::Bytes bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_TRUE(box.Open(B("aad"), bad).error().Is(base::kAuthFailed)) << "byte " << i;
  }
  EXPECT_TRUE(box.Open(B("aae"), sealed).error().Is(base::kAuthFailed));
  EXPECT_TRUE(box.Open({}, sealed).error().Is(base::kAuthFailed));
  const Box other = *NewBox(base::Bytes(32, 0x43));
  EXPECT_FALSE(other.Open(B("aad"), sealed).ok());
}

TEST_F(BoxTest, ConcurrentSealsAndOpens) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The fill byte is the thread's number, so plaintext mixed up between threads would not
        // compare equal.
        const base::Bytes msg(100 + i, static_cast<uint8_t>(t));
        auto s = box.Seal({}, B("x"), msg);
        if (!s || *box.Open(B("x"), *s) != msg) bad++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Box, KeySizes) {
  for (size_t n : {16u, 24u, 32u}) EXPECT_TRUE(NewBox(base::Bytes(n, 1)).ok()) << n;
  for (size_t n : {0u, 15u, 31u, 33u, 64u}) EXPECT_FALSE(NewBox(base::Bytes(n, 1)).ok()) << n;
}

}  // namespace
}  // namespace tandril
