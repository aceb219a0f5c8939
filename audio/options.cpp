/*
 * Turns the helper's argument list into an Options value and settles the start-up choices that
 * follow from it. One static table, built in flags(), drives both parseOptions and usageText: an
 * entry carries an accessor into Options, so parsing is a lookup followed by a write through it.
 * parseOptions prints nothing itself and returns either options or a status with text. Other
 * functions turn parsed values into a pass phrase, a codec or ICE server lists, or print device
 * reports.
 */
#include "audio/options.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <regex>

#include "base/format.h"
#include "base/utf.h"

namespace voice {

namespace {

// One option's help, default and target. isSwitch decides which accessor is filled, sw for
// switches and text for the rest; the other stays empty, and calling an empty std::function
// throws.
struct Flag {
  std::string help;
  std::string def;  // shown as (default "...") when not empty
  bool isSwitch = false;
  std::function<std::string*(Options&)> text;  // text options
  std::function<bool*(Options&)> sw;           // switches
};

// The table is built on the first call and shared by later ones. The map is sorted, so usageText
// lists options by name. Accessors wrap a member pointer and take the object as argument, so one
// table can fill a different Options on each parse.
const std::map<std::string, Flag>& flags(const std::string& defaultServer) {
  static std::map<std::string, Flag> m;
  static std::string builtFor;
  static std::once_flag once;
  std::call_once(once, [&] {
    builtFor = defaultServer;
    auto text = [](std::string Options::*f) { return [f](Options& o) { return &(o.*f); }; };
    auto sw = [](bool Options::*f) { return [f](Options& o) { return &(o.*f); }; };
    m["code"] = {"6 位配对码,两端必须一致", "", false, text(&Options::code), {}};
    m["server"] = {"信令中继地址", defaultServer, false, text(&Options::server), {}};
    m["mode"] = {"send=只发麦克风  recv=只收  duplex=双向", "", false, text(&Options::mode), {}};
    m["mic"] = {"采集设备名(留空=系统默认)", "", false, text(&Options::mic), {}};
    m["out"] = {"播放设备名,接收端填 BlackHole", "", false, text(&Options::out), {}};
    m["codec"] = {"编解码器: opus / g711 / auto", "auto", false, text(&Options::codec), {}};
    m["stun"] = {"STUN 服务器", std::string(kDefaultStun), false, text(&Options::stun), {}};
    m["turn"] = {"TURN 服务器主机名,如 turn.example.com(自动展开 udp/tcp/tls 三条)", "", false,
                 text(&Options::turn), {}};
    m["force-relay"] = {"强制走 TURN 中继,仅用于调试 TURN 通不通", "", true, {}, sw(&Options::forceRelay)};
    m["turn-user"] = {"TURN 用户名", "", false, text(&Options::turnUser), {}};
    m["turn-pass"] = {"TURN 密码", "", false, text(&Options::turnPass), {}};
    m["listen"] = {"接收端:同时用扬声器播一份,自己也能听到", "", true, {}, sw(&Options::listen)};
    m["gate"] = {"何时传输: vad=自动静音检测(默认)  manual=按回车开关麦  always=一直传", "vad", false,
                 text(&Options::gate), {}};
    m["list"] = {"列出所有音频设备后退出", "", true, {}, sw(&Options::list)};
    m["secret"] = {"长配对口令(代替 -code,主程序自动传)", "", false, text(&Options::secret), {}};
    m["headless"] = {"后台运行:不交互,出错直接退出", "", true, {}, sw(&Options::headless)};
  });
  // The table outlives the first call's defaultServer, so a call with another address has to
  // refresh the one default that depends on it.
  if (builtFor != defaultServer) m["server"].def = builtFor = defaultServer;
  return m;
}

// nullopt separates an unreadable word from a false one: "0" gives false, while "yes" and "tRUE"
// give nullopt.
std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& defaultServer, std::string_view program) {
  std::string s = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, f] : flags(defaultServer)) {
    std::string line = "  -" + name;
    if (!f.isSwitch) line += " string";
    line += "\n    \t" + f.help;
    if (!f.def.empty()) line += base::Sprintf(" (default %q)", f.def);
    s += line + "\n";
  }
  return s;
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& defaultServer,
                          std::string_view program) {
  const auto& m = flags(defaultServer);
  Options o;
  // The table's default texts are for the usage only, so the real defaults of these two are
  // written here; the others come from the initializers in Options.
  o.server = defaultServer;
  o.stun = std::string(kDefaultStun);
  auto fail = [&](const std::string& msg) {
    return ParseOutcome{std::nullopt, 2, msg + "\n" + usageText(defaultServer, program)};
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument end the options too, as both are shorter than two
    // characters.
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is not an option ends them
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: "-server=a=b" gives the name "server" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = m.find(name);
    if (it == m.end()) {
      if (name == "h" || name == "help") return ParseOutcome{std::nullopt, 0, usageText(defaultServer, program)};
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& f = it->second;
    if (f.isSwitch) {
      bool on = true;
      // A switch does not take the next argument: "-list false" turns list on and then stops
      // parsing at "false", while "-list=false" turns it off.
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        on = *b;
      }
      *f.sw(o) = on;
      continue;
    }
    if (!value) {
      // The next argument is taken as it stands, even with a leading '-': "-mic -list" sets mic to
      // "-list".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *f.text(o) = *value;
    if (name == "gate") o.gateGiven = true;
  }
  return ParseOutcome{std::move(o), 0, {}};
}

std::string takeSecretFromEnv() {
  char* v = std::getenv(kSecretEnv);
  if (!v) return {};
  std::string s(v);
  // The text lives in the environment block that other tools of this user can read.
  std::memset(v, 0, std::strlen(v));
#ifdef _WIN32
  ::_putenv_s(kSecretEnv, "");
#else
  ::unsetenv(kSecretEnv);
#endif
  return s;
}

PassChoice choosePass(const Options& o, bool headless) {
  static const std::regex codePattern("^[0-9]{6}$");
  // A secret wins over a code, and one that is too short is fatal instead of falling back to the
  // code. The length counts bytes: 15 is refused, 16 passes.
  if (!o.secret.empty()) {
    if (o.secret.size() < 16) return {std::nullopt, "-secret 太短"};
    return {o.secret, {}};
  }
  const bool codeOK = std::regex_match(o.code, codePattern);
  // Headless has no prompt to fall back on: the code "12345" is fatal here, but without headless
  // it reaches the empty result below, which leads to asking.
  if (headless && !codeOK) return {std::nullopt, "后台模式必须给 -code 或 -secret"};
  if (codeOK) return {o.code, {}};
  return {};
}

base::Result<std::unique_ptr<Codec>> pickCodec(const std::string& name, std::ostream& out) {
  const std::string n = base::ToLower(name);
  if (n.empty() || n == "auto") {
    out << "提示:当前用 G.711(电话音质)。这是默认值,因为两端一定能协商上。\n"
           "     想换 Opus:两端都得是 Opus 版,一端 Opus 一端 G.711 会连上但完全没声音。\n"
           "     Windows 端目前只有 G.711;两台都是 Mac 时用 TANDRIL_OPUS=1 重新编译。\n";
    return std::unique_ptr<Codec>(new g711Codec());
  }
  if (n == "g711" || n == "pcmu") return std::unique_ptr<Codec>(new g711Codec());
  if (n == "opus") {
    const base::Error noOpus("此版本未编译 Opus 支持");
    return base::Error::Wrap("Opus 不可用(需要用 -tags opus 编译并安装 libopus): " + noOpus.Text(), noOpus);
  }
  return base::Error(base::Sprintf("未知的编解码器 %q", name));
}

std::vector<std::string> stunURLs(const std::string& stun) {
  if (stun.empty()) return {};
  return {stun};
}

std::vector<std::string> turnURLs(const std::string& host) {
  if (host.empty()) return {};
  return {"turn:" + host + ":3478?transport=udp", "turn:" + host + ":3478?transport=tcp",
          "turns:" + host + ":5349?transport=tcp"};
}

base::Error listDevices(AudioIO& io, Console& c) {
  auto cap = io.ListCapture();
  if (!cap) return base::Error(base::Sprintf("枚举采集设备失败: %v", cap.error()));
  c.out << "采集设备(麦克风):\n";
  for (const auto& d : *cap) c.out << "  - " << d.String() << "\n";
  auto play = io.ListPlayback();
  if (!play) return base::Error(base::Sprintf("枚举播放设备失败: %v", play.error()));
  c.out << "\n播放设备(扬声器):\n";
  for (const auto& d : *play) c.out << "  - " << d.String() << "\n";
  c.out << "\n";
  if (!findVirtualSink(*play))
    c.out << "✗ 没有找到虚拟声卡。\n" << installText() << "\n";
  else
    c.out << "✓ 虚拟声卡已就位,可以直接运行。\n";
  c.out.flush();
  pause(c);
  return {};
}

void missingCableReport(Console& c, const std::vector<DeviceInfo>& playback) {
  c.err << "\n错误:没找到虚拟声卡。\n\n" << installText() << "\n";
  c.err << "\n当前可用的播放设备:\n";
  for (const auto& d : playback) c.err << "  - " << d.String() << "\n";
  c.err.flush();
}

}  // namespace voice
