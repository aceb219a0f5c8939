// The helper's command line and the start-up rules that need no device or network.
#include "audio/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "tests/base/test_env.h"

namespace {

const std::string kRelay = "wss://relay.test/ws";

TEST(Options, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const voice::Options&)> check;
  } cases[] = {
      {{}, [](const voice::Options& o) {
         EXPECT_EQ(o.server, kRelay);
         EXPECT_EQ(o.codec, "auto");
         EXPECT_EQ(o.gate, "vad");
         EXPECT_FALSE(o.gateGiven);
         EXPECT_EQ(o.stun, std::string(voice::kDefaultStun));
         EXPECT_FALSE(o.headless || o.list || o.listen || o.forceRelay);
       }},
      {{"-headless", "-secret", std::string(64, 'a'), "-mode", "send", "-gate", "vad"},
       [](const voice::Options& o) {
         EXPECT_TRUE(o.headless);
         EXPECT_EQ(o.secret, std::string(64, 'a'));
         EXPECT_EQ(o.mode, "send");
         EXPECT_TRUE(o.gateGiven) << "given, even with the default value";
       }},
      {{"-mode=recv", "--out", "Speakers", "-stun=", "-code=123456"},
       [](const voice::Options& o) {
         EXPECT_EQ(o.mode, "recv");
         EXPECT_EQ(o.out, "Speakers");
         EXPECT_EQ(o.stun, "") << "an empty value is a value";
         EXPECT_EQ(o.code, "123456");
       }},
      {{"-list=false", "-listen=1", "-force-relay=T", "-turn-pass", "a=b c"},
       [](const voice::Options& o) {
         EXPECT_FALSE(o.list);
         EXPECT_TRUE(o.listen);
         EXPECT_TRUE(o.forceRelay);
         EXPECT_EQ(o.turnPass, "a=b c");
       }},
      // A switch takes no separate value: "false" is the first non-option and ends them.
      {{"-list", "false", "-mode", "send"}, [](const voice::Options& o) {
         EXPECT_TRUE(o.list);
         EXPECT_EQ(o.mode, "");
       }},
      {{"-mode", "send", "--", "-mode", "recv"}, [](const voice::Options& o) { EXPECT_EQ(o.mode, "send"); }},
      {{"-mic", "-out"}, [](const voice::Options& o) {
         EXPECT_EQ(o.mic, "-out") << "a text option takes the next argument as it is";
       }},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = voice::parseOptions(c.args, kRelay);
    ASSERT_TRUE(r.options) << r.text;
    EXPECT_EQ(r.status, 0);
    c.check(*r.options);
  }
}

TEST(Options, RejectedAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // first line of the text
  } cases[] = {
      {{"-h"}, 0, "Usage of Tandril语音:"},
      {{"--help"}, 0, "Usage of Tandril语音:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-mode"}, 2, "flag needs an argument: -mode"},
      {{"-list=maybe"}, 2, "invalid boolean value \"maybe\" for -list: parse error"},
      {{"---mode", "x"}, 2, "bad flag syntax: ---mode"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-mode", "send", "-h=1"}, 0, "Usage of Tandril语音:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = voice::parseOptions(c.args, kRelay);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.first);
    EXPECT_NE(r.text.find("  -secret string\n    \t长配对口令"), std::string::npos) << "the usage follows";
    EXPECT_NE(r.text.find("信令中继地址 (default \"" + kRelay + "\")"), std::string::npos);
  }
}

TEST(Options, PassPhraseRules) {
  struct Case {
    std::string secret, code;
    bool headless;
    std::optional<std::string> pass;
    std::string fatal;
  } cases[] = {
      {std::string(15, 's'), "", false, std::nullopt, "-secret 太短"},
      {std::string(16, 's'), "", true, std::string(16, 's'), ""},
      {std::string(16, 's'), "123456", true, std::string(16, 's'), ""},
      {"", "123456", true, "123456", ""},
      {"", "12345", true, std::nullopt, "后台模式必须给 -code 或 -secret"},
      {"", "12345", false, std::nullopt, ""},  // asked
      {"", " 123456", false, std::nullopt, ""},
      {"", "", true, std::nullopt, "后台模式必须给 -code 或 -secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + "|" + c.code);
    voice::Options o;
    o.secret = c.secret;
    o.code = c.code;
    auto p = voice::choosePass(o, c.headless);
    EXPECT_EQ(p.pass, c.pass);
    EXPECT_EQ(p.fatal, c.fatal);
  }
}

TEST(Options, SecretFromTheEnvironmentIsTakenOnce) {
  base::testutil::SetEnv(voice::kSecretEnv, "0123456789abcdef-secret");
  EXPECT_EQ(voice::takeSecretFromEnv(), "0123456789abcdef-secret");
  EXPECT_EQ(::getenv(voice::kSecretEnv), nullptr);
  EXPECT_EQ(voice::takeSecretFromEnv(), "");
}

TEST(Options, CodecChoice) {
  struct Case {
    std::string name;
    bool ok;
    bool hints;
    std::string error;
  } cases[] = {
      {"", true, true, ""},
      {"AUTO", true, true, ""},
      {"g711", true, false, ""},
      {"PCMU", true, false, ""},
      {"opus", false, false, "Opus 不可用(需要用 -tags opus 编译并安装 libopus): 此版本未编译 Opus 支持"},
      {"Xyz", false, false, "未知的编解码器 \"Xyz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto r = voice::pickCodec(c.name, out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(out.str().find("提示:当前用 G.711") != std::string::npos, c.hints);
    if (c.ok) {
      EXPECT_EQ((*r)->Name(), "G.711 µ-law");
      EXPECT_EQ((*r)->MimeType(), "audio/PCMU");
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(Options, IceServerLists) {
  EXPECT_EQ(voice::stunURLs(""), std::vector<std::string>{});
  EXPECT_EQ(voice::stunURLs("stun:h:1"), std::vector<std::string>{"stun:h:1"});
  EXPECT_EQ(voice::turnURLs(""), std::vector<std::string>{});
  EXPECT_EQ(voice::turnURLs("t.example"),
            (std::vector<std::string>{"turn:t.example:3478?transport=udp", "turn:t.example:3478?transport=tcp",
                                      "turns:t.example:5349?transport=tcp"}));
}

}  // namespace
