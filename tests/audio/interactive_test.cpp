#include "audio/interactive.h"
#include "base/pathutf8.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Piped {
  std::istringstream in;
  std::ostringstream out, err;
  voice::LineReader reader{in};
  voice::Console c{reader, out, err};
  explicit Piped(const std::string& input) : in(input) {}
};

TEST(Prompts, AnswersComeFromOneReaderInOrder) {
  // Two questions and a pause share the piped lines: none is lost between them.
  Piped p("12 34-56\n 2 \n\n3\nextra\n");
  voice::SetHeadless(false);
  EXPECT_EQ(voice::askCode(p.c), "123456");
  EXPECT_EQ(voice::askMode(p.c), "recv");
  EXPECT_EQ(voice::askGate(p.c), "vad");
  EXPECT_EQ(voice::askGate(p.c), "always");
  voice::pause(p.c);
  EXPECT_EQ(p.reader.ReadLine(), std::nullopt) << "pause took the line 'extra'";
  EXPECT_NE(p.out.str().find("\n按回车键关闭…"), std::string::npos);
}

TEST(Prompts, RetriesUntilAValidAnswer) {
  struct Case {
    std::string input;
    std::string (*ask)(voice::Console&);
    std::string want, retry;
  } cases[] = {
      {"12345\n1234567\n654321\n", voice::askCode, "654321", "  必须是 6 位数字,请重新输入。\n"},
      {"send\n2.\n 3\n", voice::askMode, "duplex", "  请输入 1、2 或 3。\n"},
      {"4\nvad\n2\n", voice::askGate, "manual", "  请输入 1、2 或 3,或直接回车用默认。\n"},
  };
  for (const auto& tc : cases) {
    Piped p(tc.input);
    EXPECT_EQ(tc.ask(p.c), tc.want) << tc.input;
    std::string out = p.out.str();
    size_t retries = 0;
    for (size_t at = out.find(tc.retry); at != std::string::npos; at = out.find(tc.retry, at + 1)) retries++;
    EXPECT_EQ(retries, 2u) << out;
  }
  Piped mode("1\n");
  voice::askMode(mode.c);
  EXPECT_EQ(mode.out.str(),
            "\n这台电脑要做什么?\n  1) 说话端  —— 采集我的麦克风,发给另一台\n"
            "  2) 接收端  —— 收到的声音变成本机麦克风,给会议软件用\n  3) 双向    —— 两边都要\n\n请输入 1 / 2 / 3:");
}

TEST(Prompts, EndOfInputEndsTheProgram) {
  struct Case {
    std::string input;
    std::string (*ask)(voice::Console&);
    const char* message;
  } cases[] = {
      {"", voice::askCode, "^错误:标准输入已结束,读不到配对码"},
      {"12\n", voice::askCode, "^错误:标准输入已结束,读不到配对码"},
      {"123456", voice::askCode, "^错误:标准输入已结束,读不到配对码"},  // no line end: not an answer
      {"9\n", voice::askMode, "^错误:标准输入已结束,读不到模式"},
  };
  for (const auto& tc : cases) {
    EXPECT_EXIT(
        {
          Piped p(tc.input);
          tc.ask(p.c);
        },
        testing::ExitedWithCode(1), tc.message)
        << tc.input;
  }
  // The gate question has a default, so it can still be answered.
  Piped gate("");
  EXPECT_EQ(voice::askGate(gate.c), "vad");
  EXPECT_EXIT(voice::die("连接失败: %v", base::Error("信令连接断开")), testing::ExitedWithCode(1),
              "^错误:连接失败: 信令连接断开\n$");
}

TEST(Prompts, PauseWhenHeadlessDoesNothing) {
  Piped p("line\n");
  voice::SetHeadless(true);
  voice::pause(p.c);
  voice::SetHeadless(false);
  EXPECT_EQ(p.out.str(), "");
  EXPECT_EQ(p.reader.ReadLine(), "line");
}

TEST(SetupTexts, CableLookupAndInstructions) {
  std::vector<voice::DeviceInfo> list = {
      {"Speakers (Realtek)", true, nullptr},
      {"VB-Audio Point", false, nullptr},
      {"CABLE Input (VB-Audio Virtual Cable)", false, nullptr},
  };
  auto d = voice::findVirtualSink(list);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, &list[2]) << "the names are tried in their order";
  list.pop_back();
  EXPECT_EQ(*voice::findVirtualSink(list), &list[1]);
  list.pop_back();
  EXPECT_EQ(voice::findVirtualSink(list).error().Text(), "没找到虚拟声卡");

  Piped p("");
  voice::explainSetup(p.c);
  std::string rule;
  for (int i = 0; i < 44; i++) rule += "─";
  EXPECT_EQ(p.out.str(), "\n" + rule +
                             "\n 接下来在会议软件(腾讯会议 / Zoom / 飞书)里:\n\n"
                             "  1. 麦克风  选成  「CABLE Output (VB-Audio Virtual Cable)」\n"
                             "  2. 关掉 AI 降噪:\n"
                             "       腾讯会议 → 开「原始声音」,关「AI 智能降噪」\n"
                             "       Zoom     → 开 Original Sound\n"
                             "       Discord  → 关 Krisp\n\n"
                             "  ⚠ 扬声器千万不要也选这个设备,否则会啸叫\n" +
                             rule + "\n");
}

// The four steps always; the line offering the installer only where it stands beside the
// helper.
TEST(Devices, TheInstallTextOffersOnlyAnInstallerThatIsThere) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tandril-install-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string steps =
      "Windows 上需要 VB-CABLE 虚拟声卡(个人使用免费)。\n\n    1. 打开 https://vb-audio.com/Cable/\n"
      "    2. 下载 VBCABLE_Driver_Pack,解压\n    3. 右键 VBCABLE_Setup_x64.exe → 以管理员身份运行 → Install Driver\n"
      "    4. 重启电脑";
  EXPECT_EQ(voice::installText(dir), steps);
  std::filesystem::create_directory(dir / base::PathFromUTF8(voice::installerName));
  EXPECT_EQ(voice::installText(dir), steps) << "a folder of that name is no installer";
  std::filesystem::remove(dir / base::PathFromUTF8(voice::installerName));
  std::ofstream(dir / base::PathFromUTF8(voice::installerName)) << "@echo off\r\n";
  EXPECT_EQ(voice::installText(dir), steps + "\n\n或者直接双击运行 安装_Windows.bat,它会全自动下载安装。");
  std::filesystem::remove_all(dir);
}

TEST(Devices, PickByName) {
  std::vector<voice::DeviceInfo> list = {
      {"Headset CABLE thing", false, nullptr},
      {"Cable", false, nullptr},
      {"Mic (USB)", true, nullptr},
  };
  struct Case {
    std::string name;
    int want;  // index, -1: error
  } cases[] = {
      {"", 2}, {"  ", 2}, {"cable", 1}, {"CABLE", 1}, {"usb", 2}, {"headset", 0},
      {"Cable ", 0},  // not trimmed: only "Headset CABLE thing" holds "cable "
      {" Mic", -1},   {"nothing", -1},
  };
  for (const auto& tc : cases) {
    auto d = voice::pickDevice(list, tc.name);
    if (tc.want < 0) {
      EXPECT_FALSE(d.ok()) << tc.name;
    } else {
      ASSERT_TRUE(d.ok()) << tc.name;
      EXPECT_EQ(*d, &list[size_t(tc.want)]) << tc.name;
    }
  }
  EXPECT_EQ(voice::pickDevice(list, "nothing").error().Text(),
            "找不到名字含 \"nothing\" 的设备。当前可用:Headset CABLE thing / Cable / Mic (USB)");
  std::vector<voice::DeviceInfo> noDefault = {{"A", false, nullptr}, {"B", false, nullptr}};
  EXPECT_EQ(*voice::pickDevice(noDefault, ""), &noDefault[0]);
  EXPECT_EQ(voice::pickDevice({}, "").error().Text(), "没有可用的音频设备");
  EXPECT_EQ(list[2].String(), "Mic (USB)(系统默认)");
  EXPECT_EQ(list[1].String(), "Cable");
}

}  // namespace
