/*
 * Checks the diagnostics export from the files on disk to the finished zip. The tests lay out a
 * configuration, logs and crash reports under a temporary home, let ExportDiagnostics pack them,
 * and read the archive back with minizip to compare names, order, flags and contents. The parts
 * that feed the archive, namely the choice of crash reports, the scrubbed configuration and the
 * summary, are also called directly for their edge cases. The log's state is shared by the whole
 * process, so the fixture resets it around each test, and a fake clock fixes the time in the
 * archive's name.
 */
#include "client/services/diag.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "client/core/crashlog.h"
#include "platform/userdirs.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The raw header fields are kept next to the data, since the export promises a certain name
// encoding, compression and date as well as the contents.
struct Entry {
  std::string name;
  unsigned long flag = 0, method = 0, dosDate = 0;
  std::string data;
};

// An archive that can't be opened gives an empty list, and a bad entry ends the walk with what was
// read so far. Neither is reported here; the callers notice it because the list of names then
// differs.
std::vector<Entry> readZip(const fs::path& p) {
  std::vector<Entry> out;
  unzFile uf = unzOpen64(p.c_str());
  if (!uf) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    char name[512];
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    Entry e{name, info.flag, info.compression_method, info.dosDate, {}};
    if (unzOpenCurrentFile(uf) != UNZ_OK) break;
    char buf[4096];
    // unzReadCurrentFile returns 0 at the end and a negative value on an error, and both end the
    // loop.
    for (int n; (n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0;) e.data.append(buf, static_cast<size_t>(n));
    unzCloseCurrentFile(uf);
    out.push_back(std::move(e));
  }
  unzClose(uf);
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Callers can set its time or read it right away.
  std::ofstream(p, std::ios::binary) << text;
}

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLogForTest(); }
  void TearDown() override { ResetLogForTest(); }
  fs::path cfg() const { return home_.root() / "config" / "Tandril"; }
  fs::path crashes() const { return home_.root() / "state" / "CrashDumps"; }

  // Being a member, the temporary home exists before SetUp and outlives TearDown, so both log
  // resets run inside it.
  testenv::TempHome home_;
  base::FakeClock clock_;
};

// The reports are the program's own and the dumps of its executable, named in any case; the
// voice helper's dumps (its memory holds the voice secret) and other programs' stay out.
TEST_F(DiagTest, CrashReportsAreThoseOfTheProgramsOwnExecutable) {
  // The running executable is the test binary, so its name is the one that counts, and a dump of
  // Tandril.exe is another program's here.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  std::string upper = exe->filename().string();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const auto t0 = fs::file_time_type::clock::now() - 1h;
  int age = 0;
  auto put = [&](const std::string& name) {
    // Each file is dated one second after the one before, because files written in quick
    // succession could share a time. The wanted list is thus the reverse of the order of writing.
    // The last file, with an x after the executable's name, is the newest and still stays out.
    write(crashes() / name, name);
    fs::last_write_time(crashes() / name, t0 + std::chrono::seconds(age++));
  };
  for (const char* name : {"Tandril语音.exe.7.dmp", "Tandril语音.7.dmp", "other.exe.8.dmp", "Tandril.exe.9.dmp"}) put(name);
  put(exe->filename().string() + ".10.dmp");
  put(upper + ".11.dmp");
  put("Tandril-1.crash");
  put(exe->filename().string() + "x.12.dmp");
  const std::vector<fs::path> want = {crashes() / "Tandril-1.crash", crashes() / (upper + ".11.dmp"),
                                      crashes() / (exe->filename().string() + ".10.dmp")};
  EXPECT_EQ(systemCrashReports(), want);
}

TEST_F(DiagTest, ArchiveHoldsTheEntriesInOrderWithoutSecrets) {
  write(cfg() / "config.json",
        R"({"token": "SEALED-TOKEN-XYZ", "e2e_key": "KEY-SECRET-ABC", "code": "", "phone": "13800138000",
            "lang": "zh", "stats": {}})");
  write(cfg() / "tandril.log", "2025-03-14 09:07:05 · 正在连接\n");
  write(cfg() / "tandril.log.old", "旧日志\n");
  const auto t0 = fs::file_time_type::clock::now() - 1h;
  // Fifteen reports, one second apart, for a limit of ten: numbers 14 down to 5 are packed and 4
  // to 0 are left out.
  for (int i = 0; i < 15; i++) {
    const fs::path p = crashes() / ("Tandril-" + std::to_string(i) + ".crash");
    write(p, "crash " + std::to_string(i));
    fs::last_write_time(p, t0 + std::chrono::seconds(i));
  }
  write(crashes() / "Other-99.crash", "not ours");
  write(crashes() / "tandril-lower.crash", "not ours either");
  // A folder whose name starts like a report's must not be taken for one.
  fs::create_directories(crashes() / "Tandril-folder");

  auto got = ExportDiagnostics(clock_);
  ASSERT_TRUE(got) << got.error().Text();
  // The name carries local time down to the minute, so the stamp is built from the same fake clock
  // the export was given.
  const std::time_t tt = std::chrono::system_clock::to_time_t(clock_.WallNow());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  EXPECT_EQ(*got, cfg() / "诊断" / ("Tandril诊断-4.3.3-" + std::string(stamp) + ".zip"));
  // The folder is open to its owner alone, since logs and crash reports can hold private data.
  EXPECT_EQ(fs::status(got->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto entries = readZip(*got);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::vector<std::string> want = {"说明.txt", "tandril.log", "tandril.log.old", "config-已脱敏.json"};
  for (int i = 14; i >= 5; i--) want.push_back("系统崩溃报告/Tandril-" + std::to_string(i) + ".crash");
  EXPECT_EQ(names, want);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.flag & 0x800) << e.name;  // UTF-8 name
    EXPECT_EQ(e.method, 8u) << e.name;      // Deflate
    EXPECT_EQ(e.dosDate, 0u) << e.name;     // no modification time
    EXPECT_EQ(e.data.find("SEALED-TOKEN-XYZ"), std::string::npos) << e.name;
    EXPECT_EQ(e.data.find("KEY-SECRET-ABC"), std::string::npos) << e.name;
  }
  // The comparison of names above doesn't stop the test when it fails, so the size is asserted
  // before entries are accessed by index.
  ASSERT_EQ(entries.size(), want.size());
  EXPECT_EQ(entries[1].data, "2025-03-14 09:07:05 · 正在连接\n");
  EXPECT_EQ(entries[2].data, "旧日志\n");
  EXPECT_EQ(entries[4].data, "crash 14");

  auto conf = base::Parse<nlohmann::json>(entries[3].data);
  ASSERT_TRUE(conf) << entries[3].data;
  EXPECT_EQ((*conf)["token"], "(已抹掉)");
  EXPECT_EQ((*conf)["e2e_key"], "(已抹掉)");
  // The code was empty in the file and still gets the mark, so the output doesn't tell whether a
  // value was set. The phone keeps its first three and last four digits.
  EXPECT_EQ((*conf)["code"], "(已抹掉)");
  EXPECT_EQ((*conf)["phone"], "138****8000");
  EXPECT_EQ((*conf)["lang"], "zh");
  EXPECT_EQ(entries[3].data.substr(0, 10), "{\n  \"code\"");  // sorted, two blanks

  const std::string& summary = entries[0].data;
  EXPECT_EQ(summary.rfind("Tandril 诊断包\n生成时间   ", 0), 0u) << summary;
  EXPECT_NE(summary.find("\n上次运行   正常结束\n系统崩溃报告 10 份\n  " + (crashes() / "Tandril-14.crash").string()),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\n日志       " + (cfg() / "tandril.log").string() + "\n"), std::string::npos);
}

TEST_F(DiagTest, SameMinuteReplacesAndMissingFilesAreLeftOut) {
  // Neither an old log nor a configuration is written. The old log is simply left out, but the
  // configuration's entry is still there, as scrubbedConfig then returns a message instead of the
  // contents.
  write(cfg() / "tandril.log", "x\n");
  auto first = ExportDiagnostics(clock_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = ExportDiagnostics(clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // A count of one shows that the second export replaced the first and left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(first->parent_path()), fs::directory_iterator()), 1);

  std::vector<std::string> names;
  for (const auto& e : readZip(*second)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"说明.txt", "tandril.log", "config-已脱敏.json"}));
}

TEST_F(DiagTest, ScrubbedConfigurationCases) {
  // No configuration has been written yet, so this is the answer for a missing file. Only the
  // start is compared, as the reason follows it.
  EXPECT_EQ(scrubbedConfig().rfind("读不到配置文件:", 0), 0u);
  struct Case {
    std::string file, prefix;
  } cases[] = {
      {"{\"phone\": \"138001", "配置文件解析失败:"},
      {"[1, 2]", "配置文件解析失败:"},
      {R"({"phone": "138001", "token": ""})", "{\n  \"phone\": \"138001\",\n  \"token\": \"(已抹掉)\"\n}"},
      {R"({"phone": 13800138000})", "{\n  \"phone\": 13800138000\n}"},
  };
  for (const auto& c : cases) {
    write(cfg() / "config.json", c.file);
    EXPECT_EQ(scrubbedConfig().substr(0, c.prefix.size()), c.prefix) << c.file;
  }
}

TEST_F(DiagTest, SummaryTimeZoneInWholeHoursAndPreviousCrash) {
  struct Case {
    std::string tz, line;
  } cases[] = {
      {"XST-5:30", "时区       XST (UTC+5)\n"},
      {"UTC0", "时区       UTC (UTC+0)\n"},
      {"YST+3:30", "时区       YST (UTC-3)\n"},
  };
  for (const auto& c : cases) {
    {
      testenv::ScopedEnv env;
      env.Set("TZ", c.tz);
      tzset();
      const std::string s = diagSummary(clock_);
      EXPECT_NE(s.find("\n" + c.line + "UTC 时间   "), std::string::npos) << s;
    }
    // The inner block has restored TZ by now, but the C library keeps the zone it last loaded.
    // Without this call the rest of the test would run in the zone of the last case.
    tzset();
  }

  // This log has a start line but no exit line, which is how InitLog recognises a run that
  // crashed. It must be on disk before InitLog runs. The last line is what the summary quotes.
  write(cfg() / "tandril.log", "2025-03-14 09:07:05 ──── 启动 Tandril 4.3.3 ────\n2025-03-14 09:07:06 · 读剪贴板\n");
  InitLog("Tandril 4.3.3 (test)", {.redirectStderr = false, .fatalHandlers = false});
  ASSERT_TRUE(prevCrashed());
  EXPECT_NE(diagSummary(clock_).find("\n上次运行   异常结束(没有退出行)\n  最后一行 2025-03-14 09:07:06 · 读剪贴板\n"
                                     "系统崩溃报告 0 份\n\n怎么看:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tandril
