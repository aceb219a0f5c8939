/*
 * Exercises the process-wide choice of interface language and the text table behind it. The
 * current language outlives a test, so the tests that switch it end by going back to English.
 * Language detection runs under a scoped environment, and the table itself is scanned for
 * duplicate keys and empty texts.
 */
#include "client/i18n.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

// The system language for "auto": only LANG is set.
void systemLang(testenv::ScopedEnv& env, const char* lang) {
  // By the usual locale rules these outrank LANG, so a value left over from the calling shell
  // would decide the case.
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.Set(v, std::nullopt);
  env.Set("LANG", lang ? std::optional<std::string>(lang) : std::nullopt);
}

TEST(I18n, EnglishUntilSetLang) {
  // Runs first in this program: nothing has called SetLang yet.
  EXPECT_EQ(CurrentLang(), "en");
  EXPECT_EQ(T("status.off"), "Not connected");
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
  // The argument carries format sequences of its own and has to come out verbatim: only the table
  // text is a format.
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
  // The preference is matched by exact case, the system language is not: "ZH" counts as no
  // preference and falls back to LANG, whereas "ZH_tw.UTF-8" still gives "zh".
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

TEST(I18n, TableIsWellFormed) {
  std::set<std::string> keys;
  for (const Message& m : Messages()) {
    EXPECT_TRUE(keys.insert(m.key).second) << "duplicate " << m.key;
    EXPECT_NE(std::string(m.zh), "") << m.key;
    EXPECT_NE(std::string(m.en), "") << m.key;
  }
}

}  // namespace
}  // namespace tandril
