/*
 * Asks the start-up questions, builds the set-up texts and ends the process on a fatal error. The
 * questions go through ask, which prints a prompt and takes one line from the shared LineReader,
 * and they repeat until an answer fits. Since ask returns an empty string both for a bare Enter
 * and for the end of input, askCode and askMode look at Ended before they ask again.
 */
#include "audio/interactive.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <istream>
#include <ostream>
#include <regex>

#include "audio/conout.h"
#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/userdirs.h"

namespace voice {

namespace {

std::atomic<bool> headless{false};

const std::regex& codePattern() {
  static const std::regex re("^[0-9]{6}$");
  return re;
}

}  // namespace

// "─" takes three bytes in UTF-8, so the string is 132 bytes long but 44 characters wide.
const std::string ruleLine = [] {
  std::string s;
  for (int i = 0; i < 44; i++) s += "─";
  return s;
}();

std::optional<std::string> LineReader::ReadLine() {
  // The lock is held while getline blocks, so a second reader, and Ended too, waits until the
  // current line has arrived.
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return std::nullopt;
  std::string line;
  // For "123456" without a line end getline succeeds but sets eof; the line is dropped, so a
  // cut-off answer is not taken as a whole one.
  if (!std::getline(in_, line) || in_.eof()) {
    ended_ = true;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool LineReader::Ended() {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

Console& StdConsole() {
  // One reader for the process, built on the first call. It stands before c because c keeps a
  // reference to it.
  static LineReader reader(std::cin);
  static Console c{reader, std::cout, std::cerr};
  return c;
}

void SetHeadless(bool on) { headless.store(on); }
bool Headless() { return headless.load(); }

void dieText(const std::string& message) {
  std::cout.flush();
  std::fflush(stdout);
  std::string line = "错误:" + message + "\n";
  // Flushed before WriteStd so that text still waiting in either error buffer comes ahead of this
  // message.
  std::cerr.flush();
  std::fflush(stderr);
  WriteStd(2, line);
  std::_Exit(1);
}

std::string installText(const std::optional<std::filesystem::path>& dir) {
  std::string text =
      "Windows 上需要 VB-CABLE 虚拟声卡(个人使用免费)。\n"
      "\n"
      "    1. 打开 https://vb-audio.com/Cable/\n"
      "    2. 下载 VBCABLE_Driver_Pack,解压\n"
      "    3. 右键 VBCABLE_Setup_x64.exe → 以管理员身份运行 → Install Driver\n"
      "    4. 重启电脑";
  std::optional<std::filesystem::path> here = dir;
  if (!here)
    if (auto exe = platform::ExecutablePath()) here = exe->parent_path();
  // With an error_code, a folder that cannot be examined counts as having no installer instead of
  // throwing.
  std::error_code ec;
  if (here && std::filesystem::is_regular_file(*here / base::PathFromUTF8(installerName), ec))
    text += "\n\n或者直接双击运行 安装_Windows.bat,它会全自动下载安装。";
  return text;
}

std::string ask(Console& c, std::string_view prompt) {
  c.out << prompt;
  c.out.flush();
  auto line = c.in.ReadLine();
  if (!line) return "";
  return std::string(base::TrimSpace(*line));
}

std::string askCode(Console& c) {
  for (;;) {
    std::string raw = ask(c, "\n请输入 6 位配对码(两台电脑必须填一样的):");
    std::string digits;
    // Keeps ASCII digits alone, so "123 456" is accepted as 123456, while "12345a" leaves five
    // digits and is asked again.
    for (char ch : raw)
      if (ch >= '0' && ch <= '9') digits += ch;
    if (std::regex_match(digits, codePattern())) return digits;
    // At the end of input ask returns at once with nothing, so without this exit the loop would
    // spin forever.
    if (c.in.Ended()) die("标准输入已结束,读不到配对码(可用 -code 或 -secret 给出)");
    c.out << "  必须是 6 位数字,请重新输入。\n";
  }
}

std::string askMode(Console& c) {
  c.out << "\n"
           "这台电脑要做什么?\n"
           "  1) 说话端  —— 采集我的麦克风,发给另一台\n"
           "  2) 接收端  —— 收到的声音变成本机麦克风,给会议软件用\n"
           "  3) 双向    —— 两边都要\n";
  for (;;) {
    std::string a = ask(c, "\n请输入 1 / 2 / 3:");
    if (a == "1") return "send";
    if (a == "2") return "recv";
    if (a == "3") return "duplex";
    if (c.in.Ended()) die("标准输入已结束,读不到模式(可用 -mode 给出)");
    c.out << "  请输入 1、2 或 3。\n";
  }
}

std::string askGate(Console& c) {
  c.out << "\n"
           "什么时候传输你的声音?(不传输时一个包都不发,不占流量)\n"
           "  1) 自动    —— 检测到你说话才发,不说话自动停(推荐,直接回车)\n"
           "  2) 手动    —— 默认闭麦,按回车开麦/闭麦,像对讲机\n"
           "  3) 一直传  —— 不做判断持续发送,只在排查问题时用\n";
  for (;;) {
    std::string a = ask(c, "\n请输入 1 / 2 / 3(直接回车 = 1):");
    // No check of Ended is needed in this loop: the end of input arrives as an empty answer and
    // takes the default.
    if (a.empty() || a == "1") return "vad";
    if (a == "2") return "manual";
    if (a == "3") return "always";
    c.out << "  请输入 1、2 或 3,或直接回车用默认。\n";
  }
}

void pause(Console& c) {
  // A headless run may have nobody to press Enter, and waiting would keep the process from ending.
  if (Headless()) return;
  c.out << "\n按回车键关闭…";
  c.out.flush();
  c.in.ReadLine();
}

void explainSetup(Console& c) {
  c.out << "\n"
        << ruleLine << "\n"
        << " 接下来在会议软件(腾讯会议 / Zoom / 飞书)里:\n"
        << "\n"
        << "  1. 麦克风  选成  「" << cableMicName << "」\n"
        << "  2. 关掉 AI 降噪:\n"
        << "       腾讯会议 → 开「原始声音」,关「AI 智能降噪」\n"
        << "       Zoom     → 开 Original Sound\n"
        << "       Discord  → 关 Krisp\n"
        << "\n"
        << "  ⚠ 扬声器千万不要也选这个设备,否则会啸叫\n"
        << ruleLine << "\n";
  c.out.flush();
}

base::Result<const DeviceInfo*> findVirtualSink(const std::vector<DeviceInfo>& playback) {
  // Names are the outer loop, so a device matching an earlier name wins even if one matching a
  // later name stands before it in the list.
  for (const auto& name : virtualSinkNames) {
    auto d = pickDevice(playback, name);
    if (d) return d;
  }
  return base::Error("没找到虚拟声卡");
}

}  // namespace voice
