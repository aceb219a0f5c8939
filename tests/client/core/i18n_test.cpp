#include "client/core/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

// The system language for "auto": only LANG is set.
void systemLang(testenv::ScopedEnv& env, const char* lang) {
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.Set(v, std::nullopt);
  env.Set("LANG", lang ? std::optional<std::string>(lang) : std::nullopt);
}

// Other tests set languages in this process, in any order: this one looks at a process in
// which nothing has called SetLang, the test program started again for this test alone (a
// death test in the "threadsafe" style; "fast" would fork this process, language and all).
TEST(I18nFreshProcess, EnglishUntilSetLang) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string lang = CurrentLang();
        const std::string text = T("status.off");
        std::fprintf(stderr, "lang=%s text=%s\n", lang.c_str(), text.c_str());
        std::_Exit(lang == "en" && text == "Not connected" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "lang=en text=Not connected");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(I18n, LookupAndMissingKeys) {
  SetLang("zh");
  EXPECT_EQ(T("status.off"), "未连接");
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  SetLang("en");
  EXPECT_EQ(T("status.off"), "Not connected");
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  EXPECT_EQ(T(""), "");
}

TEST(I18n, TfFormatsTheTableTextNeverTheArguments) {
  SetLang("en");
  EXPECT_EQ(Tf("log.progress", 42), "Receiving 42%");
  EXPECT_EQ(Tf("log.prevcrash", "100% %d %s"),
            "The previous run did not exit cleanly (crash or killed). Last step in the log: 100% %d %s");
  SetLang("zh");
  EXPECT_EQ(Tf("log.progress", 7), "接收中 7%");
  SetLang("en");
}

TEST(I18n, ResolveAndDetect) {
  struct Case {
    const char* pref;
    const char* system;  // LANG, or null for none
    const char* want;
  };
  const Case cases[] = {
      {"zh", "en_US.UTF-8", "zh"},    {"en", "zh_CN.UTF-8", "en"},   {"auto", "zh_CN.UTF-8", "zh"},
      {"auto", "ZH_tw.UTF-8", "zh"},  {"auto", "zh_HK", "zh"},       {"auto", "en_GB.UTF-8", "en"},
      {"auto", "ja_JP.UTF-8", "en"},  {"auto", nullptr, "en"},       {"", "zh_CN.UTF-8", "zh"},
      {"ZH", "en_US.UTF-8", "en"},    {"ZH", "zh_CN.UTF-8", "zh"},   {"fr", "zh_SG", "zh"},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv env;
    systemLang(env, c.system);
    EXPECT_EQ(ResolveLang(c.pref), c.want) << c.pref << " on " << (c.system ? c.system : "-");
    SetLang(c.pref);
    EXPECT_EQ(CurrentLang(), c.want) << c.pref << " on " << (c.system ? c.system : "-");
  }
  SetLang("en");
}

// The formatting verbs of a text, sorted ("%[2]s" and "%s" kept apart).
std::multiset<std::string> verbs(std::string_view t) {
  static const std::regex verb(R"(%(\[\d+\])?[-+# 0]*\d*(\.\d+)?[a-zA-Z%])");
  std::multiset<std::string> out;
  const std::string s(t);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), verb); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(I18n, TableIsWellFormed) {
  std::set<std::string> keys;
  for (const Message& m : Messages()) {
    EXPECT_TRUE(keys.insert(m.key).second) << "duplicate " << m.key;
    EXPECT_NE(std::string(m.zh), "") << m.key;
    EXPECT_NE(std::string(m.en), "") << m.key;
    // Both languages take the same arguments.
    EXPECT_EQ(verbs(m.zh), verbs(m.en)) << m.key;
  }
}

TEST(I18n, TextsKeepTheirCharacters) {
  struct Case {
    const char* key;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {"log.prevcrash", "zh", "上次运行没有正常退出（崩溃或被系统关掉）。日志最后一步：%s"},
      {"ui.lang.zh", "en", "简体中文"},
      {"engine.marked.skip", "en",
       "[Skipped] The source app marked this copy as \"don't sync\", so copy-to-send won't send it; press the "
       "hotkey if you do want to send it"},
      {"login.pwdwarn", "zh", "密码只留在本机，忘了无法找回\n每台电脑都用同一个密码"},
      {"comp.log", "en", " (original %s, now %d%%)"},
      {"ui.savefailed", "zh", "配置保存失败： "},
  };
  for (const Case& c : cases) {
    SetLang(c.lang);
    EXPECT_EQ(T(c.key), c.want) << c.key;
  }
  SetLang("en");
  EXPECT_EQ(Tf("ui.hotkey.ready", "Ctrl+Alt+C", "Ctrl+Alt+A"), "Hotkeys ready: Ctrl+Alt+A screenshot & sync, Ctrl+Alt+C copy & sync");
}

// Every counted English text is a row of the table and, for a count of 1 or of 2 in each
// place, takes the same arguments as the Chinese text, which stays as it is.
TEST(I18n, CountedTextsMatchTheTable) {
  std::map<std::string, const Message*> table;
  for (const Message& m : Messages()) table[m.key] = &m;
  for (const CountedText& c : CountedTexts()) {
    ASSERT_TRUE(table.count(c.key)) << c.key;
    const Message& m = *table[c.key];
    for (int64_t n : {1, 2}) {
      SetLang("en");
      const std::string en = Tcount(c.key, {n, n, n});
      EXPECT_EQ(verbs(en), verbs(m.en)) << c.key << " " << en;
      EXPECT_EQ(en.find('{'), std::string::npos) << en;
      SetLang("zh");
      EXPECT_EQ(Tcount(c.key, {n, n, n}), m.zh) << c.key;
    }
  }
}

TEST(I18n, EnglishNounsFollowTheirCounts) {
  struct Case {
    std::string got, want;
  };
  SetLang("en");
  const Case cases[] = {
      {Tn("acct.summary", 3, 1, 2), "3 PCs · 1 sender · 2 receivers"},
      {Tn("acct.summary", 2, 1, 1), "2 PCs · 1 sender · 1 receiver"},
      {Tn("acct.summary", 1, 0, 0), "1 PC · 0 senders · 0 receivers"},
      {Tn("log.delivered.all", "a.png", 1), "Delivered ✓ a.png → 1 PC got it"},
      {Tn("log.delivered.all", "a.png", 3), "Delivered ✓ a.png → all 3 PCs got it"},
      {Tn("xfer.alldone", 1), "1 PC got it"},
      {Tn("confirm.head", 1, std::string("2 MB")), "1 file, 2 MB"},
      {Tn("confirm.head", 4, std::string("2 MB")), "4 files, 2 MB"},
      {Tn("ui.paused.for", 1), "Sync paused for 1 hour; resumes automatically"},
      {Tn("xfer.to", std::string("a.txt"), 1), "a.txt to 1 PC"},
      {Tn("size.bytes", int64_t(1)), "1 byte"},
      {Tcount("stats.days", {1}), "Day"},
      {Tcount("stats.days", {12}), "Days"},
      // A key without a counted text is Tf.
      {Tn("hero.count", 1, 1), "1 · 1 online"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  SetLang("zh");
  EXPECT_EQ(Tn("acct.summary", 2, 1, 1), "2 台电脑 · 1 台发射端 · 1 台接收端");
  EXPECT_EQ(Tcount("stats.days", {1}), "已用天数");
}

}  // namespace
}  // namespace tandril
