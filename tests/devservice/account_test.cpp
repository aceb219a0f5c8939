/*
 * Drives the account store directly, with no server in between: registering, logging in, sessions,
 * roles, renames, presence, traffic and the saved file. Register and Login hand back a token and
 * the ids of account and device; the token goes to Authenticate and Logout, while the two ids make
 * up the Session that role, voice, rename and removal calls act for. Refusals come back as values
 * with a status and a message, so tests dereference a reply's value at once only where success is
 * taken for granted. Each test builds its own store, and steps within a test depend on the ones
 * before.
 */
#include "devservice/account.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"

namespace devservice {
namespace {

// Both keys are well formed, so a login with the second one fails for not matching (401) and not
// for its format (400).
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

// The code identifies the installation: a login with a code the account already knows returns the
// same device, a new code adds one. It also makes the name, "dev1" giving "PC dev1".
Credential cred(const std::string& phone, const std::string& key, const std::string& code) {
  return Credential{phone, key, code, "PC " + code, "windows"};
}

TEST(AccountStore, RegisterLoginAndSessions) {
  AccountStore st;
  auto reg = st.Register(cred("13800138000", kKey, "dev1"));
  ASSERT_TRUE(reg.ok()) << reg.refusal.message;
  EXPECT_FALSE(reg.value->joined_receiver);

  // Each row spoils one thing and keeps the rest valid, so the status can only come from that. The
  // first uses a new code, dev9, to show that the phone number alone causes the 409.
  struct Case {
    Credential c;
    int status;
    std::string message;
  } refusals[] = {
      {cred("13800138000", kKey, "dev9"), 409, "这个手机号已经注册过了"},  // register again
      {cred("12", kKey, "dev9"), 400, "手机号格式不对"},
      {cred("13800138001", "ABC", "dev9"), 400, "登录密钥格式不对"},
  };
  for (const auto& c : refusals) {
    auto o = st.Register(c.c);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.refusal.status, c.status);
    EXPECT_EQ(o.refusal.message, c.message);
  }
  auto none = st.Login(cred("13900000000", kKey, "dev1"));
  EXPECT_EQ(none.refusal.status, 401);
  EXPECT_EQ(none.refusal.message, "账号不存在");
  auto bad = st.Login(cred("13800138000", kOtherKey, "dev1"));
  EXPECT_EQ(bad.refusal.status, 401);
  EXPECT_EQ(bad.refusal.message, "密码错误");

  // The same installation logs in again: same device, new token, the old one ends.
  auto again = st.Login(cred("13800138000", kKey, "dev1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value->device_id, reg.value->device_id);
  EXPECT_NE(again.value->token, reg.value->token);
  EXPECT_FALSE(st.Authenticate(reg.value->token));
  auto sess = st.Authenticate(again.value->token);
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->account_id, reg.value->account_id);
  EXPECT_EQ(sess->device_id, reg.value->device_id);
  st.Logout(again.value->token);
  EXPECT_FALSE(st.Authenticate(again.value->token));
  EXPECT_FALSE(st.Authenticate(""));
}

TEST(AccountStore, RolesVoiceJoinAndRemoval) {
  AccountStore st;
  std::vector<AccountChange> seen;
  // Calling back into the store is itself a check: were changes announced under a plain mutex, the
  // call to Roles would block forever.
  st.OnChange([&](const AccountChange& c) {
    st.Roles(c.account_id);  // hooks run without the store's lock
    seen.push_back(c);
  });
  auto a = *st.Register(cred("13800138000", kKey, "dev1")).value;
  Session s{a.account_id, a.device_id};
  auto b = *st.Login(cred("13800138000", kKey, "dev2")).value;
  EXPECT_FALSE(b.joined_receiver);  // no roles yet

  auto foreign = *st.Register(cred("13700000000", kKey, "dev3")).value;
  // One device of another account is enough to refuse the request, although the sender is the
  // account's own.
  auto refused = st.SetRoles(s, RolesRecord{{a.device_id}, {foreign.device_id}}, false);
  EXPECT_EQ(refused.refusal.status, 400);

  // The lists are cleaned before they are stored. Senders {a, 0, a} lose the zero and the repeat
  // and become {a}; receivers {a, b} become {b}, since a device that already sends is not kept as
  // a receiver.
  auto r = st.SetRoles(s, RolesRecord{{a.device_id, 0, a.device_id}, {a.device_id, b.device_id}, true}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->senders, std::vector<int64_t>{a.device_id});
  EXPECT_EQ(r.value->receivers, std::vector<int64_t>{b.device_id});
  EXPECT_TRUE(r.value->duplex);
  // if_unset leaves stored roles alone.
  auto kept = st.SetRoles(s, RolesRecord{{b.device_id}, {a.device_id}}, true);
  // The call still succeeds, and its reply carries the roles in force, not the ones asked for.
  EXPECT_EQ(kept.value->senders, std::vector<int64_t>{a.device_id});

  // A new computer waits while the account has a receiver.
  auto c = *st.Login(cred("13800138000", kKey, "dev4")).value;
  EXPECT_FALSE(c.joined_receiver);
  EXPECT_EQ(st.Roles(a.account_id)->receivers, (std::vector<int64_t>{b.device_id}));

  EXPECT_EQ(st.SetVoice(s, a.device_id, a.device_id, true).refusal.status, 400);
  ASSERT_TRUE(st.SetVoice(s, a.device_id, b.device_id, true).ok());

  // Removing a device takes it out of the roles and the voice pairing and ends its session.
  ASSERT_TRUE(st.RemoveDevice(s, b.device_id).ok());
  EXPECT_FALSE(st.Authenticate(b.token));
  auto roles = *st.Roles(a.account_id);
  EXPECT_TRUE(roles.receivers.empty());
  EXPECT_FALSE(roles.voice_on);
  EXPECT_EQ(roles.voice_receiver, 0);
  // A device of another account is answered like one that does not exist.
  EXPECT_EQ(st.RemoveDevice(s, foreign.device_id).refusal.status, 404);
  // dev1, dev2 and dev4 logged in and dev2 was removed, which leaves two.
  EXPECT_EQ(st.Account(a.account_id)->devices.size(), 2u);

  // A new computer of an account with a sender and no receiver becomes its receiver.
  auto d = *st.Login(cred("13800138000", kKey, "dev5")).value;
  EXPECT_TRUE(d.joined_receiver);
  // Only the newcomer takes the free place; dev4, which had been waiting, is not promoted.
  EXPECT_EQ(st.Roles(a.account_id)->receivers, std::vector<int64_t>{d.device_id});

  // The list is read without any waiting, so hooks have to run before the call that caused the
  // change returns.
  bool joined = false;
  for (const auto& ch : seen) {
    EXPECT_FALSE(ch.kind == AccountChange::Kind::kJoinedReceiver && ch.device_id == c.device_id);
    joined |= ch.kind == AccountChange::Kind::kJoinedReceiver && ch.device_id == d.device_id;
  }
  EXPECT_TRUE(joined);
}

// Repeats s n times.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The limit is 64 characters: 64 of "书" pass at 192 bytes, while 65 of "a" fail at only 65 bytes.
TEST(AccountStore, RenameLimitCountsCharactersNotBytes) {
  AccountStore st;
  auto a = *st.Register(cred("13800138000", kKey, "dev1")).value;
  Session s{a.account_id, a.device_id};
  // The padded emoji row is 67 characters long as given, so it passes only if trimming comes
  // before counting. Three blanks trim to nothing and are refused.
  struct Case {
    std::string name;
    bool ok;
    std::string stored;
  } cases[] = {
      {times("书", 32), true, times("书", 32)},  // 96 bytes
      {times("书", 64), true, times("书", 64)},
      {times("书", 65), false, ""},
      {times("a", 64), true, times("a", 64)},
      {times("a", 65), false, ""},
      {"  " + times("😀", 64) + " ", true, times("😀", 64)},  // four bytes each, trimmed
      {"   ", false, ""},
      {"ab\xff", false, ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = st.RenameDevice(s, a.device_id, c.name);
    EXPECT_EQ(o.ok(), c.ok) << o.refusal.message;
    if (c.ok) {
      EXPECT_EQ(*o.value, c.stored);
      EXPECT_EQ(st.Account(a.account_id)->devices[0].name, c.stored);
    } else {
      EXPECT_EQ(o.refusal.status, 400);
    }
  }
}

TEST(AccountStore, PresenceAndTrafficCounters) {
  base::FakeClock clock;
  AccountStore st(clock);
  auto a = *st.Register(cred("13800138000", kKey, "dev1")).value;
  // Connections are counted, not flagged: two connects and one disconnect leave one, so the device
  // stays online until the second disconnect.
  st.Connected(a.device_id);
  st.Connected(a.device_id);
  st.Disconnected(a.device_id);
  EXPECT_TRUE(st.Account(a.account_id)->devices[0].online);
  st.Disconnected(a.device_id);
  EXPECT_FALSE(st.Account(a.account_id)->devices[0].online);

  st.AddTraffic(a.device_id, 1000);
  // 40 days exceed the longest month, so the two amounts fall in different months and days
  // whatever date the clock starts at.
  clock.Advance(std::chrono::hours(24 * 40));
  st.AddTraffic(a.device_id, 500);
  auto acct = *st.Account(a.account_id);
  EXPECT_EQ(acct.traffic_total, 1500);
  EXPECT_EQ(acct.devices[0].bytes_total, 1500);
  EXPECT_EQ(acct.monthly.size(), 2u);
  EXPECT_EQ(acct.daily.size(), 2u);
}

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AccountStore, KeptInItsFileAcrossRestarts) {
  std::string dir = (std::filesystem::temp_directory_path() / "tandril-accounts-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, hence the mutable string.
  ASSERT_TRUE(mkdtemp(dir.data()));
  const auto file = std::filesystem::path(dir) / "accounts.json";

  // Declared outside the block so that tokens and ids outlive the first store, whose end stands
  // for the restart.
  LoginReply a, b, gone;
  RolesRecord roles;
  {
    AccountStore st;
    // Persist and Save return something that tests true on failure, so false is success here, also
    // when the file does not exist yet.
    ASSERT_FALSE(st.Persist(file));
    a = *st.Register(cred("13800138000", kKey, "dev1")).value;
    Session s{a.account_id, a.device_id};
    b = *st.Login(cred("13800138000", kKey, "dev2")).value;
    gone = *st.Register(cred("13700000000", kKey, "dev3")).value;
    st.Logout(gone.token);
    roles = *st.SetRoles(s, RolesRecord{{a.device_id}, {b.device_id}, true}, false).value;
    ASSERT_TRUE(st.RenameDevice(s, b.device_id, "书房").ok());
    st.AddTraffic(a.device_id, 700);  // written by Save, not on its own
    ASSERT_FALSE(st.Save());
  }
  const std::string text = slurp(file);
  EXPECT_EQ(text.find(a.token), std::string::npos) << "tokens are kept as digests only";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  AccountStore st;
  ASSERT_FALSE(st.Persist(file));
  auto sess = st.Authenticate(b.token);  // the kept login of the second device
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->device_id, b.device_id);
  EXPECT_FALSE(st.Authenticate(gone.token));
  // Compares the whole record, so the duplex flag has to survive as well as the lists.
  EXPECT_EQ(st.Roles(a.account_id), roles);
  auto acct = *st.Account(a.account_id);
  ASSERT_EQ(acct.devices.size(), 2u);
  EXPECT_EQ(acct.devices[1].name, "书房");
  EXPECT_EQ(acct.traffic_total, 700);
  auto again = st.Login(cred("13800138000", kKey, "dev1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value->device_id, a.device_id);
  EXPECT_EQ(st.Login(cred("13800138000", kOtherKey, "dev1")).refusal.message, "密码错误");
  EXPECT_EQ(st.Register(cred("13800138000", kKey, "dev4")).refusal.status, 409);
  auto fresh = *st.Register(cred("13600000000", kKey, "dev5")).value;
  // Ids go on above those given out before the restart, so a new account or device never takes
  // over an older one's id.
  EXPECT_GT(fresh.account_id, gone.account_id);
  EXPECT_GT(fresh.device_id, gone.device_id);

  // A file it cannot understand is refused and left as it is: one that is not JSON, one without
  // its fields, and one with a number beyond int64 (a float that converted would be undefined).
  std::string huge = slurp(file);
  const auto field = huge.find("\"traffic_total\":");
  ASSERT_NE(field, std::string::npos);
  // The field's name holds no digits, so the first digit found belongs to its value: 700 would
  // become 4.4e68, which is still valid JSON.
  const auto digits = huge.find_first_of("0123456789", field);
  huge.replace(digits, huge.find_first_not_of("0123456789", digits) - digits, "4.4e68");
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"next_account": 1})"), huge}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // Persist reads it.
    std::ofstream(file, std::ios::trunc) << bad;
    AccountStore other;
    EXPECT_TRUE(other.Persist(file)) << bad;
    EXPECT_EQ(slurp(file), bad);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace devservice
