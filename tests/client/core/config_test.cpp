/*
 * Checks how the client's settings record travels between memory and config.json: defaults,
 * saving, loading, repair of bad values and recovery of damaged files. The fixture gives its tests
 * a temporary home and a fake protector that seals the secrets. The usual path is to write raw
 * text or save a full record, load it, and compare the whole record with defaults plus the
 * expected changes. The log and the installed protector are shared by the whole process, so the
 * fixture resets them around each test. Tests that read the log have to open it before the load
 * they examine.
 */
#include "client/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/bytes.h"
#include "client/core/crashlog.h"
#include "platform/protect.h"
#include "platform/userdirs.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so a missing file and an empty one look the same to the caller.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Googletest builds a new fixture object for each test, so the temporary home and the protector
// start fresh and no test sees files left by another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogForTest();
    platform::SetUserProtector(protector);
  }
  void TearDown() override {
    // Taking the fake out here keeps it from leaking into tests outside this fixture, because the
    // installed protector outlives the fixture object.
    platform::SetUserProtector(nullptr);
    ResetLogForTest();
  }
  // Puts raw text in place without SaveConfig, so tests can store content that a save would never
  // produce. The folder comes first because an output stream does not create directories.
  void writeConfig(const std::string& text) {
    fs::create_directories(ConfigPath().parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a following load reads it.
    std::ofstream(ConfigPath(), std::ios::binary) << text;
  }
  // Replaces only config.json. The copy of the installation id beside it stays from earlier calls
  // in the same test.
  Config load(const std::string& text) {
    writeConfig(text);
    return LoadConfig();
  }
  // Keeps the keys in file order, which the key order test relies on. Text that is not valid JSON
  // throws and so fails the test.
  ordered_json saved() { return ordered_json::parse(readAll(ConfigPath())); }

  testenv::TempHome home;
  // Kept as a member so that a test can install another protector and later put this one back.
  // Values sealed by one instance do not open with a different one.
  std::shared_ptr<platform::FakeProtector> protector = std::make_shared<platform::FakeProtector>();
};

// A logged-in record with every field set away from its default.
Config fullConfig() {
  // The values must also pass the checks made on loading, or a round trip would not compare equal:
  // the code has six digits, the key 64 characters, the device id 32 lowercase hex digits, and the
  // name has no .local ending.
  Config c = DefaultConfig();
  c.ServerURL = "wss://relay.example/ws";
  c.Code = "123456";
  c.SyncImages = false;
  c.SyncFiles = false;
  c.AskOverMB = 33;
  c.CompressImages = false;
  c.AutoShot = false;
  c.ShotToClipboard = true;
  c.MarkReceivedClip = false;
  c.Notify = false;
  c.VoiceEnabled = true;
  c.Lang = "zh";
  c.HintShown = true;
  c.SendDir = "/home/u/send";
  c.RecvDir = "/home/u/recv";
  c.CheckUpdates = false;
  c.SkipUpdate = "4.4.0";
  c.Mode = "send";
  // Has to be true together with the pick mode "ask", because loading turns manual sync on for
  // "ask" and a false here would come back as true.
  c.ManualSync = true;
  c.PickMode = "ask";
  // The negative number and 9000000000, which is above the 32-bit range, show that the entries are
  // stored as signed 64-bit values.
  c.LastPick = {7, -2, 9000000000};
  c.HotkeyShot = "Ctrl+Alt+A";
  c.HotkeyCopy = "Ctrl+Alt+C";
  c.Phone = "13800138000";
  c.Token = "tok-secret";
  c.AccountID = 42;
  c.E2EKey = std::string(64, 'e');
  c.DeviceID = std::string(32, 'a');
  c.DeviceName = "desk";
  c.ServerDevID = 77;
  // The first number is the start time, written as "since"; the others differ from one another so
  // that two swapped counters would break the round trip.
  c.Stats = {1700000000, 1, 2, 3, 4, 5, 6};
  return c;
}

TEST_F(ConfigTest, PathUnderTheUserConfigFolder) {
  EXPECT_EQ(ConfigPath(), home.root() / "config" / "Tandril" / "config.json");
  // Removing the variables one at a time walks down the fallbacks: XDG_CONFIG_HOME, then .config
  // under HOME, then the current folder.
  testenv::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(ConfigPath(), home.root() / ".config" / "Tandril" / "config.json");
  env.Set("HOME", std::nullopt);
  // A home folder may still be found without HOME, so the relative path is expected only when
  // there is none.
  if (!platform::HomeDir()) {
    EXPECT_EQ(ConfigPath(), fs::path(".") / "Tandril" / "config.json");
  }
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndWritesNothing) {
  // Two loads with no save between them, so the ids can be compared to show that nothing was
  // remembered on disk.
  const Config a = LoadConfig(), b = LoadConfig();
  EXPECT_FALSE(fs::exists(ConfigPath()));
  Config want = DefaultConfig();
  // The id is random and the name depends on the machine, so both are copied from the result; the
  // comparison then covers the remaining fields, and the two are checked on their own below.
  want.DeviceID = a.DeviceID;
  want.DeviceName = a.DeviceName;
  EXPECT_EQ(a, want);
  EXPECT_EQ(a.DeviceID.size(), 32u);
  EXPECT_EQ(a.DeviceID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.DeviceID, b.DeviceID);  // a new id at each start until the first save
  EXPECT_EQ(a.DeviceName, cleanDeviceName(*platform::HostName()));
  EXPECT_FALSE(a.ServerURL.empty());
  EXPECT_EQ(want.AskOverMB, 10);
  EXPECT_EQ(want.PrefsRev, 4);
  EXPECT_EQ(want.Lang, "auto");
  EXPECT_EQ(want.Mode, "compat");
  EXPECT_EQ(want.PickMode, "fixed");
  // The plain defaults carry no identity. LoadConfig fills in the id and the name, which is why
  // tests that save defaults directly set them first.
  EXPECT_TRUE(DefaultConfig().DeviceID.empty());
  EXPECT_TRUE(DefaultConfig().DeviceName.empty());
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  const Config c = fullConfig();
  // SaveConfig returns an error value that tests true on failure, so false means the save
  // succeeded.
  ASSERT_FALSE(SaveConfig(c));
  EXPECT_EQ(LoadConfig(), c);
  struct stat st;
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions: owner only for
  // the file, and the same with search permission for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ConfigPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the file and the installation id beside it are left in the folder (no temporaries).
  int n = 0;
  for (const auto& e : fs::directory_iterator(ConfigPath().parent_path()))
    n += e.path() != ConfigPath() && e.path() != DeviceIDPath();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(readAll(DeviceIDPath()), c.DeviceID + "\n");
}

TEST_F(ConfigTest, FileKeysInFieldOrderWithSecretsSealed) {
  ASSERT_FALSE(SaveConfig(fullConfig()));
  const std::string text = readAll(ConfigPath());
  const ordered_json j = saved();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the order as well as the names, so moving a field in the writer fails here even
  // though JSON readers would not notice.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "server_url",  "code",         "sync_images",    "sync_files",       "ask_over_mb",
                      "compress_images", "auto_shot", "shot_to_clipboard", "mark_received_clip", "notify",
                      "voice_enabled", "lang",       "hint_shown",     "send_dir",         "recv_dir",
                      "check_updates", "skip_update", "mode",          "manual_sync",      "pick_mode",
                      "last_pick",   "hotkey_shot",  "hotkey_copy",    "prefs_rev",        "phone",
                      "token",       "account_id",   "e2e_key",        "device_id",        "device_name",
                      "server_device_id", "stats"}));
  // The 17 characters are the brace, the newline, two spaces, the 12 characters of the quoted key
  // and the colon. This fixes the indent at two spaces, and the next check finds four at the
  // nested level.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"server_url\":");
  EXPECT_NE(text.find("\n    \"since\": 1700000000,"), std::string::npos);
  // Sixteen letters of the key are enough to catch a part of it in the clear, not just the whole.
  for (const char* secret : {"tok-secret", "eeeeeeeeeeeeeeee", "123456"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(j["phone"], "13800138000");
  EXPECT_EQ(j["last_pick"], ordered_json::parse("[7, -2, 9000000000]"));
}

TEST_F(ConfigTest, EmptyValuesLeftOutAndStatsAlwaysWritten) {
  Config c = DefaultConfig();
  c.DeviceID = std::string(32, 'b');
  c.DeviceName = "pc";
  c.ServerURL = "wss://x/ws";
  ASSERT_FALSE(SaveConfig(c));
  // Compares the whole text, so it also fixes which keys vanish when empty. The voice flag, the
  // folders and the login fields are left out, while an empty code and the other false switches
  // are still written, and no newline follows the last brace.
  EXPECT_EQ(readAll(ConfigPath()),
            "{\n"
            "  \"server_url\": \"wss://x/ws\",\n"
            "  \"code\": \"\",\n"
            "  \"sync_images\": true,\n"
            "  \"sync_files\": true,\n"
            "  \"ask_over_mb\": 10,\n"
            "  \"compress_images\": true,\n"
            "  \"auto_shot\": true,\n"
            "  \"shot_to_clipboard\": false,\n"
            "  \"mark_received_clip\": true,\n"
            "  \"notify\": true,\n"
            "  \"lang\": \"auto\",\n"
            "  \"hint_shown\": false,\n"
            "  \"check_updates\": true,\n"
            "  \"mode\": \"compat\",\n"
            "  \"manual_sync\": false,\n"
            "  \"pick_mode\": \"fixed\",\n"
            "  \"prefs_rev\": 4,\n"
            "  \"device_id\": \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
            "  \"device_name\": \"pc\",\n"
            "  \"stats\": {}\n"
            "}");
}

// A damaged file is kept beside and replaced at once, so that the next start reads the
// same settings and says nothing more.
TEST_F(ConfigTest, DamagedFilesGiveDefaultsAreKeptBesideAndReplaced) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  // Covers broken syntax, a top level that is not an object, single fields of the wrong type, and
  // text after a complete object. One wrong type is enough to make the whole file count as
  // damaged.
  const std::string cases[] = {
      "{",
      "[1, 2]",
      "\"text\"",
      "{\"sync_images\": \"yes\"}",
      "{\"ask_over_mb\": 1.5}",
      "{\"account_id\": \"42\"}",
      "{\"stats\": []}",
      "{\"stats\": {\"sent_n\": true}}",
      "{\"last_pick\": [\"a\"]}",
      "{\"last_pick\": 5}",
      "{\"token\": 5, \"phone\": \"1\"}",
      "{} trailing",
  };
  size_t lines = 0;
  for (const std::string& text : cases) {
    std::error_code ec;
    // Each load writes the id copy again. Left in place, it would hand the id of the previous case
    // to the next one instead of letting a new one be drawn.
    fs::remove(DeviceIDPath(), ec);
    writeConfig(text);
    ConfigReset reset;
    const Config c = LoadConfig(&reset);
    Config want = DefaultConfig();
    want.DeviceID = c.DeviceID;
    want.DeviceName = c.DeviceName;
    // The token has the wrong type but the phone is whole, so the phone survives the reset while
    // the login does not.
    if (text == "{\"token\": 5, \"phone\": \"1\"}") want.Phone = "1";
    EXPECT_EQ(c, want) << text;
    EXPECT_EQ(c.DeviceID.size(), 32u);
    EXPECT_TRUE(reset.reset) << text;
    EXPECT_EQ(reset.badCopy, ConfigPath().string() + ".bad");
    // All the cases share one name for the kept copy, so this also shows that a later damaged file
    // replaces the earlier copy.
    EXPECT_EQ(readAll(ConfigPath().string() + ".bad"), text);
    EXPECT_NE(readAll(ConfigPath()), text) << "replaced at once";
    ConfigReset again;
    // Equality includes the device id, which is drawn at random here, so it proves that the first
    // load wrote its result to disk.
    EXPECT_EQ(LoadConfig(&again), c) << text;
    EXPECT_FALSE(again.reset);
    lines++;
  }
  const std::string log = readAll(LogPath());
  size_t n = 0;
  // Counts the tagged lines by searching again one byte after each hit. An equal count means the
  // second load of each case logged nothing.
  for (size_t at = log.find("[配置] "); at != std::string::npos; at = log.find("[配置] ", at + 1)) n++;
  EXPECT_EQ(n, lines) << "one line per damaged file\n" << log;
  EXPECT_NE(log.find("[配置] 配置文件无法解析("), std::string::npos) << log;
  EXPECT_NE(log.find("设置已重置并写回(本机标识读不出，已换新，登录需要重新登录)；原文件已另存为 " + ConfigPath().string() +
                     ".bad"),
            std::string::npos)
      << log;
}

// A file cut short keeps what it still holds whole of this device and its login; the
// installation id that it no longer holds comes from the copy every save keeps beside.
TEST_F(ConfigTest, ACutFileKeepsTheDeviceAndWhatItHoldsWholeOfTheLogin) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  const Config full = fullConfig();
  ASSERT_FALSE(SaveConfig(full));
  const std::string good = readAll(ConfigPath());
  // These two offsets place the cuts. Adding 30 to the first passes the 12 characters before the
  // value and ends inside the sealed text. Adding 21 to the second leaves "server_device_id": 7,
  // and that 7 must not be taken for the whole number, so 0 is expected.
  const size_t e2e = good.find("\"e2e_key\": \"sealed:"), devID = good.find("\"server_device_id\": 77");
  ASSERT_NE(e2e, std::string::npos);
  ASSERT_NE(devID, std::string::npos);
  // What survives follows from the key order in the file. Address and code come early and outlast
  // a cut in half; the device id comes after the key, so a cut before it needs the side copy,
  // while the last two cases find it in the text itself. Dropping three characters removes both
  // closing braces, which loses the unfinished stats but keeps 77.
  struct Case {
    const char* name;
    std::string text;
    bool sideFile;
    bool idKept;
    bool loggedIn;
    bool phone;
    int64_t serverDevID;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), true, true, false, false, 0},
      {"cut in half, no copy of the id", good.substr(0, good.size() / 2), false, false, false, false, 0},
      {"cut inside the key", good.substr(0, e2e + 30), true, true, false, true, 0},
      {"cut inside the service's id", good.substr(0, devID + 21), false, true, true, true, 0},
      {"only the end lost", good.substr(0, good.size() - 3), false, true, true, true, 77},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The previous case wrote back a reduced record, so a full save restores the side copy before
    // the case decides whether to delete it.
    ASSERT_FALSE(SaveConfig(full));
    std::error_code ec;
    if (!k.sideFile) fs::remove(DeviceIDPath(), ec);
    writeConfig(k.text);
    ConfigReset reset;
    const Config c = LoadConfig(&reset);
    EXPECT_TRUE(reset.reset);
    EXPECT_EQ(c.DeviceID == full.DeviceID, k.idKept) << c.DeviceID;
    EXPECT_EQ(c.DeviceID.size(), 32u);
    EXPECT_EQ(c.ServerURL, full.ServerURL);
    EXPECT_EQ(c.Code, full.Code) << "the pairing code is the second key";
    // A login needs token, key and phone together. With the cut inside the key, the token is whole
    // in the text but is still cleared, and only the phone stays.
    EXPECT_EQ(c.LoggedIn(), k.loggedIn);
    if (k.loggedIn) {
      EXPECT_EQ(c.Token, full.Token);
      EXPECT_EQ(c.E2EKey, full.E2EKey);
      EXPECT_EQ(c.AccountID, full.AccountID);
    } else {
      EXPECT_EQ(c.Token, "");
      EXPECT_EQ(c.AccountID, 0);
    }
    EXPECT_EQ(c.Phone, k.phone ? full.Phone : "");
    EXPECT_EQ(c.ServerDevID, k.serverDevID);
    // Every other setting is reset.
    EXPECT_TRUE(c.SyncImages);
    // The text still holds 33 for this setting in whole form, so 10 shows that it is dropped on
    // purpose and not for lack of data.
    EXPECT_EQ(c.AskOverMB, 10);
    EXPECT_EQ(c.Lang, "auto");
    EXPECT_TRUE(c.Stats == UsageStats{});
    EXPECT_EQ(readAll(ConfigPath().string() + ".bad"), k.text);
    EXPECT_EQ(LoadConfig(), c) << "the next start reads what was written back";
    // Holds for the cases that deleted the side copy too, because the write-back creates it again.
    EXPECT_EQ(readAll(DeviceIDPath()), c.DeviceID + "\n");
  }
  const std::string log = readAll(LogPath());
  EXPECT_NE(log.find("设置已重置并写回(本机标识保留，登录保留)"), std::string::npos) << log;
  for (const std::string& secret : {std::string("tok-secret"), std::string(64, 'e')})
    EXPECT_EQ(log.find(secret), std::string::npos) << "no secret in the log";
}

// The damaged file cannot be kept beside: the file stays as it was, so nothing is lost.
TEST_F(ConfigTest, ADamagedFileThatCannotBeKeptBesideIsLeftAlone) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  writeConfig("{\"sync_images\": ");
  // A folder under that name makes storing the copy fail, whatever rights the test runs with.
  fs::create_directories(ConfigPath().string() + ".bad");  // a folder where the copy goes
  ConfigReset reset;
  const Config c = LoadConfig(&reset);
  EXPECT_TRUE(reset.reset);
  // An empty path tells the caller that no copy exists, while the reset flag is still set because
  // the settings in use are defaults.
  EXPECT_EQ(reset.badCopy, "");
  EXPECT_EQ(readAll(ConfigPath()), "{\"sync_images\": ");
  EXPECT_EQ(c.DeviceID.size(), 32u);
  EXPECT_NE(readAll(LogPath()).find("另存失败，原文件未动: "), std::string::npos) << readAll(LogPath());
}

TEST_F(ConfigTest, UnreadableFileGivesDefaultsWithALogLine) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  // Opening this path as a file to read cannot give any content, which leads to the unreadable
  // case rather than the damaged one.
  fs::create_directories(ConfigPath());  // a folder where the file should be
  const Config c = LoadConfig();
  EXPECT_EQ(c.ServerURL, DefaultConfig().ServerURL);
  EXPECT_EQ(c.DeviceID.size(), 32u);
  EXPECT_NE(readAll(LogPath()).find("[配置] 读不到配置文件，按默认设置启动: "), std::string::npos);
}

TEST_F(ConfigTest, MigrationsAndRepairs) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(Config&)> want;  // changes from the defaults
  };
  // A record without prefs_rev counts as revision 0, and below 4 both manual_sync and mode return
  // to their defaults. The cases for bad modes therefore state revision 4; otherwise the migration
  // would reset the mode and hide whether the check on its value works.
  const Case cases[] = {
      {"revision 0 drops manual sync and mode", R"({"manual_sync": true, "mode": "send"})", [](Config&) {}},
      {"revision 3 likewise", R"({"prefs_rev": 3, "manual_sync": true, "mode": "both"})", [](Config&) {}},
      {"revision 4 keeps them", R"({"prefs_rev": 4, "manual_sync": true, "mode": "send"})",
       [](Config& c) {
         c.ManualSync = true;
         c.Mode = "send";
       }},
      {"revision 4 ask keeps manual on", R"({"prefs_rev": 4, "pick_mode": "ask", "manual_sync": false})",
       [](Config& c) {
         c.PickMode = "ask";
         // The file says false, but "ask" requires manual sync, so loading turns it on.
         c.ManualSync = true;
       }},
      {"legacy threshold", R"({"file_ask_mb": 25})", [](Config& c) { c.AskOverMB = 25; }},
      {"threshold wins over legacy", R"({"ask_over_mb": 5, "file_ask_mb": 25})", [](Config& c) { c.AskOverMB = 5; }},
      {"negative threshold", R"({"ask_over_mb": -3})", [](Config&) {}},
      {"zero threshold", R"({"ask_over_mb": 0, "file_ask_mb": 0})", [](Config&) {}},
      {"mode in capitals", R"({"prefs_rev": 4, "mode": "BOTH"})", [](Config&) {}},
      {"mode unknown", R"({"prefs_rev": 4, "mode": "none"})", [](Config&) {}},
      {"lang in capitals", R"({"lang": "ZH"})", [](Config&) {}},
      {"lang en", R"({"lang": "en"})", [](Config& c) { c.Lang = "en"; }},
      {"pick mode capital A", R"({"pick_mode": "Ask"})", [](Config&) {}},
      {"empty server", R"({"server_url": ""})", [](Config&) {}},
      {"folders trimmed", "{\"send_dir\": \" \\t/a b \\n\", \"recv_dir\": \"\\u3000/r\"}",
       [](Config& c) {
         // Blanks go from both ends only, so the space inside the path stays. The other folder
         // begins with the wide space U+3000, which is trimmed as well.
         c.SendDir = "/a b";
         c.RecvDir = "/r";
       }},
      {"null keeps the default", R"({"sync_images": null, "last_pick": null, "stats": null})", [](Config&) {}},
      {"unknown keys ignored", R"({"whatever": [1, {"x": 2}], "notify": false})", [](Config& c) { c.Notify = false; }},
      {"voice flag kept", R"({"voice_enabled": true})", [](Config& c) { c.VoiceEnabled = true; }},
      {"stats merged", R"({"stats": {"sent_n": 3, "other": 1}})", [](Config& c) { c.Stats.SentN = 3; }},
  };
  for (const Case& tc : cases) {
    Config got = load(tc.json);
    Config want = DefaultConfig();
    want.DeviceID = got.DeviceID;
    want.DeviceName = got.DeviceName;
    tc.want(want);
    EXPECT_EQ(got, want) << tc.name;
    // The revision is raised on loading even when nothing else changed, so once saved, the record
    // is not migrated again and a later choice of mode is kept.
    EXPECT_EQ(got.PrefsRev, 4) << tc.name;
    // The old threshold is moved into AskOverMB or dropped, and then cleared, which keeps it out
    // of the next save.
    EXPECT_EQ(got.LegacyFileAskMB, 0) << tc.name;
  }
  // The legacy key is never written again.
  ASSERT_FALSE(SaveConfig(load(R"({"file_ask_mb": 25})")));
  EXPECT_FALSE(saved().contains("file_ask_mb"));
  EXPECT_EQ(saved()["ask_over_mb"], 25);
}

TEST_F(ConfigTest, PairingCodeMustBeSixDigits) {
  // Surrounding blanks are not trimmed but make the code invalid, and full-width digits do not
  // count as digits. The last entry has six characters, so length alone is not enough.
  for (const char* bad : {"12345", "1234567", " 123456", "123456 ", "12a456", "１２３４５６", "-12345"})
    EXPECT_EQ(load(std::string("{\"code\": \"") + bad + "\"}").Code, "") << bad;
  // The code is text, not a number, so the leading zero must survive.
  EXPECT_EQ(load(R"({"code": "012345"})").Code, "012345");
}

TEST_F(ConfigTest, DeviceRepairs) {
  struct Case {
    const char* id;
    const char* name;
    bool keepID;
    const char* wantName;  // null: the host name
  };
  // An id is kept only with exactly 32 lowercase hex digits: the second row fails on its capitals
  // and the third is one digit short. The ending .local goes in either case, except where removing
  // it would leave an empty name.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "Desk.LOCAL", true, "Desk"},
      {"0123456789ABCDEF0123456789ABCDEF", ".local", false, ".local"},
      {"0123456789abcdef0123456789abcde", "pc.local", false, "pc"},
      {"", "", false, nullptr},
  };
  for (const Case& c : cases) {
    const Config got = load(std::string("{\"device_id\": \"") + c.id + "\", \"device_name\": \"" + c.name + "\"}");
    if (c.keepID) {
      EXPECT_EQ(got.DeviceID, c.id);
    } else {
      EXPECT_NE(got.DeviceID, c.id);
      EXPECT_EQ(got.DeviceID.size(), 32u);
      EXPECT_EQ(got.DeviceID.find_first_not_of("0123456789abcdef"), std::string::npos) << got.DeviceID;
    }
    EXPECT_EQ(got.DeviceName, c.wantName ? std::string(c.wantName) : cleanDeviceName(*platform::HostName()));
  }
}

TEST_F(ConfigTest, LoginNeedsTokenFullKeyAndPhone) {
  const std::string key64(64, 'a'), key63(63, 'a');
  struct Case {
    std::string token, key, phone;
    bool loggedIn;
  };
  // After the good first row, each row breaks one condition. The keys of 63 and 65 characters show
  // that the length must be exactly 64.
  const Case cases[] = {{"t", key64, "1", true},
                        {"", key64, "1", false},
                        {"t", key63, "1", false},
                        {"t", key64 + "a", "1", false},
                        {"t", key64, "", false}};
  for (const Case& c : cases) {
    ordered_json j = {{"prefs_rev", 4},  {"token", c.token},          {"e2e_key", c.key}, {"phone", c.phone},
                      {"account_id", 9}, {"server_device_id", 77}};
    const Config got = load(j.dump());
    EXPECT_EQ(got.LoggedIn(), c.loggedIn) << c.token << "/" << c.key.size() << "/" << c.phone;
    if (c.loggedIn) {
      EXPECT_EQ(got.Token, c.token);
      EXPECT_EQ(got.E2EKey, c.key);
      EXPECT_EQ(got.AccountID, 9);
    } else {
      // Logged out: token, key and account go; phone and server device id stay.
      EXPECT_EQ(got.Token, "");
      EXPECT_EQ(got.E2EKey, "");
      EXPECT_EQ(got.AccountID, 0);
      EXPECT_EQ(got.Phone, c.phone);
    }
    // Checked for both outcomes: a login dropped while loading leaves this id alone, unlike
    // ClearLogin, which sets it to 0.
    EXPECT_EQ(got.ServerDevID, 77);
  }
}

TEST_F(ConfigTest, PlainSecretsAreReadThenSealedAtTheNextSave) {
  const std::string key(64, 'f');
  // The values carry no sealed prefix, so they are taken as they stand, which lets a file with
  // plain secrets load without losing the login.
  Config c = load(R"({"code": "654321", "token": "plain-tok", "phone": "1", "e2e_key": ")" + key + "\"}");
  EXPECT_EQ(c.Code, "654321");
  EXPECT_EQ(c.Token, "plain-tok");
  EXPECT_EQ(c.E2EKey, key);
  ASSERT_FALSE(SaveConfig(c));
  const std::string text = readAll(ConfigPath());
  for (const std::string& s : {std::string("654321"), std::string("plain-tok"), key})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_EQ(LoadConfig(), c);
}

TEST_F(ConfigTest, SecretsThatCannotBeOpenedLoadEmpty) {
  ASSERT_FALSE(SaveConfig(fullConfig()));
  // Saved now, while the matching protector is installed, as the starting text for the damaged
  // variants below.
  const std::string sealedToken = saved()["token"];
  // Another user's (or a lost) key: the values load empty, never as the stored text.
  platform::SetUserProtector(std::make_shared<platform::FakeProtector>());
  const Config c = LoadConfig();
  EXPECT_EQ(c.Code, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.E2EKey, "");
  EXPECT_FALSE(c.LoggedIn());
  EXPECT_EQ(c.Phone, "13800138000");
  // Damaged sealed text likewise.
  platform::SetUserProtector(protector);
  std::string broken = sealedToken;
  // Choosing between two digits guarantees a real change, and the length stays valid, so the
  // failure comes from the content and not from the form.
  broken.back() = broken.back() == '0' ? '1' : '0';
  ordered_json j = saved();
  j["token"] = broken;
  EXPECT_EQ(load(j.dump()).Token, "");
  j["token"] = sealedToken.substr(0, sealedToken.size() - 1);  // odd hex
  EXPECT_EQ(load(j.dump()).Token, "");
}

// The user's key file damaged between two runs: the sealed values load empty, the next save
// makes a new key (the damaged file is kept beside, a log line says so), and the run after
// that reads what was saved.
TEST_F(ConfigTest, DamagedKeyFileIsReplacedAndSavingWorksAgain) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  platform::SetUserProtector(nullptr);  // the real one: a key file in the data folder
  const fs::path key = home.root() / "data" / "Tandril" / "protect.key";
  ASSERT_FALSE(SaveConfig(fullConfig()));
  // The first save creates the key file; before it there was no key in the temporary home.
  ASSERT_EQ(fs::file_size(key), 32u);
  ASSERT_EQ(saved()["token"].get<std::string>().rfind("sealed:v1:", 0), 0u);
  const std::string oldKey = readAll(key);

  for (const char* damage : {"wrong size", "a folder"}) {
    SCOPED_TRACE(damage);
    // Clears both names because the second round finds the first round's kept copy, and because
    // remove_all also handles a folder.
    fs::remove_all(key);
    fs::remove_all(key.string() + ".bad");
    if (std::string(damage) == "a folder")
      fs::create_directory(key);
    else
      std::ofstream(key, std::ios::binary) << "damaged";

    platform::SetUserProtector(nullptr);  // a new start
    Config c = LoadConfig();
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.E2EKey, "");
    EXPECT_EQ(c.Code, "");
    EXPECT_FALSE(c.LoggedIn());
    EXPECT_EQ(c.Phone, "13800138000");

    // The new key again has 64 characters; a shorter one would make the later load drop the login
    // and hide whether the sealing worked.
    c.Token = "tok-after";
    c.E2EKey = std::string(64, 'b');
    c.Code = "654321";
    ASSERT_FALSE(SaveConfig(c)) << "saving works again";
    EXPECT_EQ(fs::file_size(key), 32u);
    // The unusable key is moved aside and not deleted, whether it was a short file or a folder.
    EXPECT_TRUE(fs::exists(key.string() + ".bad"));
    const std::string text = readAll(ConfigPath());
    for (const std::string& secret : {std::string("tok-after"), std::string(64, 'b'), std::string("654321")})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    platform::SetUserProtector(nullptr);  // and the run after that
    const Config again = LoadConfig();
    EXPECT_EQ(again.Token, "tok-after");
    EXPECT_EQ(again.E2EKey, std::string(64, 'b'));
    EXPECT_EQ(again.Code, "654321");
    EXPECT_TRUE(again.LoggedIn());
    ASSERT_FALSE(SaveConfig(fullConfig()));  // back to the starting point for the next case
  }
  const std::string log = readAll(LogPath());
  EXPECT_NE(log.find("[配置] token 无法解开"), std::string::npos) << log;
  EXPECT_NE(log.find("[数据保护] 密钥文件 " + key.string() + " 无法使用(wrong size"), std::string::npos) << log;
  EXPECT_NE(log.find("[数据保护] 密钥文件 " + key.string() + " 无法使用(not a regular file"), std::string::npos) << log;
  EXPECT_NE(log.find(key.string() + ".bad"), std::string::npos) << log;
  // Raw key bytes would hardly be recognised in a log, so the first and the current key are
  // searched for in hex form, next to both tokens.
  const std::string secrets[] = {"tok-secret", "tok-after", base::ToHex(base::AsBytes(oldKey)),
                                 base::ToHex(base::AsBytes(readAll(key)))};
  for (const std::string& secret : secrets)
    EXPECT_EQ(log.find(secret), std::string::npos) << "no secret in the log";
}

TEST_F(ConfigTest, SaveErrorsLeaveTheFileAlone) {
  ASSERT_FALSE(SaveConfig(fullConfig()));
  const std::string before = readAll(ConfigPath());
  // Data protection unavailable: nothing is written in the clear.
  struct Broken : platform::DataProtector {
    // Failing in both directions stands for a system without a usable key; saving must then report
    // the error instead of falling back to plain text.
    base::Result<base::Bytes> Protect(std::span<const uint8_t>) override { return base::Errorf("no key"); }
    base::Result<base::Bytes> Unprotect(std::span<const uint8_t>) override { return base::Errorf("no key"); }
  };
  platform::SetUserProtector(std::make_shared<Broken>());
  Config c = fullConfig();
  // Differs from the stored record, so a partial or plain write would change the file and fail the
  // comparison.
  c.Token = "new-token";
  EXPECT_TRUE(SaveConfig(c));
  EXPECT_EQ(readAll(ConfigPath()), before);
  platform::SetUserProtector(protector);
  // The folder cannot be made.
  testenv::ScopedEnv env;
  // No folder can be created below a regular file, so pointing the config root at one makes the
  // save fail before it writes.
  std::ofstream(home.root() / "blocker") << "x";
  env.Set("XDG_CONFIG_HOME", (home.root() / "blocker").string());
  EXPECT_TRUE(SaveConfig(c));
}

TEST_F(ConfigTest, TriggerAndPickMode) {
  Config c = DefaultConfig();
  // The two setters keep one rule: "ask" exists only with manual sync on. Choosing "ask" turns it
  // on, and turning it off returns the pick mode to "fixed".
  c.SetPickMode("ask");
  EXPECT_TRUE(c.ManualSync);
  EXPECT_EQ(c.PickMode, "ask");
  c.SetTrigger(false);
  EXPECT_FALSE(c.ManualSync);
  EXPECT_EQ(c.PickMode, "fixed");
  c.SetPickMode("ask");
  EXPECT_TRUE(c.ManualSync);
  EXPECT_EQ(c.PickMode, "ask");
  // Turning manual sync on does not touch the pick mode; only turning it off does.
  c.SetTrigger(true);
  EXPECT_EQ(c.PickMode, "ask");
  // Names are matched by exact case, so this counts as unknown and becomes "fixed", while manual
  // sync stays on.
  c.SetPickMode("ASK");
  EXPECT_EQ(c.PickMode, "fixed");
  EXPECT_TRUE(c.ManualSync);
}

TEST_F(ConfigTest, ClearLoginKeepsTheRest) {
  Config c = fullConfig();
  c.ClearLogin();
  // Starts from the same full record, so a field cleared by mistake would show. The phone and the
  // pairing code are among those that stay.
  Config want = fullConfig();
  want.Token.clear();
  want.E2EKey.clear();
  want.AccountID = 0;
  want.ServerDevID = 0;
  EXPECT_EQ(c, want);
  EXPECT_FALSE(c.LoggedIn());
}

TEST(ConfigHelpers, NormalizeModeAndCleanDeviceName) {
  // The match is exact, so "Send" becomes "compat" just like an unknown or empty mode.
  for (auto [in, want] : {std::pair{"both", "both"}, {"send", "send"}, {"recv", "recv"}, {"compat", "compat"},
                          {"none", "compat"}, {"Send", "compat"}, {"", "compat"}})
    EXPECT_EQ(NormalizeMode(in), want) << in;
  // Removes one ending at most, so a.local.local becomes a.local. The ending has to be the last
  // part of the name, which leaves pc.locals as it is.
  for (auto [in, want] : {std::pair{"mac.local", "mac"}, {"MAC.Local", "MAC"}, {".local", ".local"},
                          {"x.local", "x"}, {"pc.locals", "pc.locals"}, {"pc", "pc"}, {"", ""},
                          {"a.local.local", "a.local"}})
    EXPECT_EQ(cleanDeviceName(in), want) << in;
}

}  // namespace
}  // namespace tandril
