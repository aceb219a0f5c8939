/*
 * Turns configured key texts into system-wide hotkeys and runs their actions. A text is parsed
 * into a combination, whose canonical text serves as its identity in the reserved and duplicate
 * checks. A request waits in a one-place slot under a mutex until the hotkey thread takes it,
 * drops the old registrations, tries the candidates in order and hands the result to the request's
 * callback. The same thread then waits for key messages, because Windows ties a registration to
 * the thread that made it. If no port opens, requests are answered as refused.
 */
#include "client/clip/hotkey.h"

#include <algorithm>
#include <set>

#include "base/chan.h"
#include "client/core/crashlog.h"
#include "client/engine/engine.h"

namespace tandril {

namespace {

std::string trim(std::string_view s) {
  const auto* b = s.begin();
  const auto* e = s.end();
  while (b != e && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r' || *b == '\v' || *b == '\f')) ++b;
  // Stopping at b makes an all-blank text come out empty.
  while (e != b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == '\v' || e[-1] == '\f'))
    --e;
  return std::string(b, e);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The number of a function key "F" + one or two digits; 0 when it is not one.
int functionKeyNumber(std::string_view key) {
  // Lower-case "f5" gives 0, so text must go through upper first. "F0" also gives 0 and "F99"
  // gives 99, which is why callers check for 1 to 12.
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return 0;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The stored form of a valid key: function keys without leading zeros.
std::string normalKey(const std::string& key) {
  // "F05" becomes "F5". Without this one key would have two canonical texts and the duplicate
  // check would miss it.
  if (const int n = functionKeyNumber(key); n >= 1 && n <= 12) return "F" + std::to_string(n);
  return key;
}

// The label cache; the defaults until a configuration is applied.
std::mutex labelsMu;
std::string shotLabel = "Ctrl+Shift+A";
std::string copyLabel = "Ctrl+Shift+C";

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& reservedHotkeys() {
  // Entries must use the order and lower case that String() writes, or the text comparison in
  // hotkeyReservedFor finds no match.
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {{"windows", {"alt+f4"}}};
  return m;
}

const std::map<std::string, std::array<std::vector<std::string>, 2>, std::less<>>& hotkeyFallbacks() {
  // The first row of each slot is that slot's default key, so a refused custom key tries the
  // default before the others.
  static const std::map<std::string, std::array<std::vector<std::string>, 2>, std::less<>> m = {
      {"windows",
       {std::vector<std::string>{"ctrl+shift+a", "ctrl+alt+x", "ctrl+shift+x", "ctrl+alt+s"},
        std::vector<std::string>{"ctrl+shift+c", "ctrl+alt+c", "ctrl+alt+d", "ctrl+shift+d"}}}};
  return m;
}

// The fixed modifier order makes this text an identity: "shift+ctrl+a" and "Ctrl+Shift+A" both
// parse to a combination that prints as "ctrl+shift+a".
std::string Hotkey::String() const {
  std::string out;
  auto add = [&out](std::string_view w) {
    if (!out.empty()) out += "+";
    out += w;
  };
  if (Ctrl) add("ctrl");
  if (Cmd) add("cmd");
  if (Alt) add("alt");
  if (Shift) add("shift");
  add(lower(Key));
  return out;
}

std::string Hotkey::Label() const { return hotkeyLabelFor(*this, kHotkeyOS); }

// A slot that got nothing is not switched, even though its empty Got differs from Want.
bool hotkeyResult::Switched(int slot) const {
  if (slot < 0 || slot > 1) return false;
  return OK[size_t(slot)] && !Got[size_t(slot)].Equal(Want[size_t(slot)]);
}

bool validHotkeyKey(std::string_view key) {
  if (key.size() == 1) return (key[0] >= '0' && key[0] <= '9') || (key[0] >= 'A' && key[0] <= 'Z');
  const int n = functionKeyNumber(key);
  return n >= 1 && n <= 12;
}

std::pair<Hotkey, bool> parseHotkeyFor(std::string_view text, std::string_view os) {
  Hotkey h;
  const std::string all = lower(trim(text));
  bool haveKey = false;
  size_t start = 0;
  for (;;) {
    const size_t plus = all.find('+', start);
    const std::string part = trim(std::string_view(all).substr(start, plus == std::string::npos ? std::string::npos
                                                                                             : plus - start));
    // A leading, trailing or doubled plus leaves an empty part and rejects the whole text, as an
    // empty text does. Blanks around a part are fine, as in "Ctrl + A".
    if (part.empty()) return {Hotkey{}, false};
    if (part == "ctrl" || part == "control") {
      h.Ctrl = true;
    } else if (part == "shift") {
      h.Shift = true;
    } else if (part == "alt" || part == "opt" || part == "option") {
      h.Alt = true;
    } else if (part == "cmd" || part == "win" || part == "meta" || part == "super" || part == "command") {
      h.Cmd = true;
    } else {
      const std::string key = upper(part);
      // A second key is an error, while a repeated modifier just sets its flag again.
      if (haveKey || !validHotkeyKey(key)) return {Hotkey{}, false};
      h.Key = normalKey(key);
      haveKey = true;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Shift with a letter is ordinary typing, which a global hotkey would take away from other
  // programs.
  if (!haveKey || !h.hasModifier()) return {Hotkey{}, false};
  if (os == "windows" && h.Cmd) return {Hotkey{}, false};
  return {h, true};
}

std::pair<Hotkey, bool> ParseHotkey(std::string_view text) { return parseHotkeyFor(text, kHotkeyOS); }

// For display, not comparison: the Cmd flag reads "Win", and a combination without a key gives an
// empty label whatever its modifiers.
std::string hotkeyLabelFor(const Hotkey& h, std::string_view) {
  if (h.Key.empty()) return "";
  std::string out;
  auto add = [&out](std::string_view w) {
    if (!out.empty()) out += "+";
    out += w;
  };
  if (h.Ctrl) add("Ctrl");
  if (h.Cmd) add("Win");
  if (h.Alt) add("Alt");
  if (h.Shift) add("Shift");
  add(h.Key);
  return out;
}

// The table match is exact, so "alt+f4" is reserved but "ctrl+alt+f4" is not.
bool hotkeyReservedFor(const Hotkey& h, std::string_view os) {
  if (os == "windows" && h.Cmd) return true;
  const auto& m = reservedHotkeys();
  auto it = m.find(os);
  if (it == m.end()) return false;
  const std::string s = h.String();
  return std::find(it->second.begin(), it->second.end(), s) != it->second.end();
}

bool hotkeyReserved(const Hotkey& h) { return hotkeyReservedFor(h, kHotkeyOS); }

Hotkey hotkeySpec(std::string_view text, std::string_view def) {
  auto [h, ok] = parseHotkeyFor(text, kHotkeyOS);
  if (ok) return h;
  // The default text must parse itself; otherwise the result has an empty Key, which
  // resolveHotkeys skips.
  return parseHotkeyFor(def, kHotkeyOS).first;
}

std::pair<Hotkey, Hotkey> Hotkeys(const Config& c) {
  return {hotkeySpec(c.HotkeyShot, "ctrl+shift+a"), hotkeySpec(c.HotkeyCopy, "ctrl+shift+c")};
}

void applyHotkeyLabels(const Config& c) {
  auto [shot, copy] = Hotkeys(c);
  const std::string s = shot.Label(), k = copy.Label();
  // Both labels change under one lock, so a reader cannot see a new one paired with an old one.
  std::lock_guard<std::mutex> l(labelsMu);
  shotLabel = s;
  copyLabel = k;
}

std::pair<std::string, std::string> hotkeyLabels() {
  std::lock_guard<std::mutex> l(labelsMu);
  // This order is the reverse of what Hotkeys returns.
  return {copyLabel, shotLabel};
}

hotkeyResult resolveHotkeys(std::string_view os, const HotkeyPair& want, bool autoFallback,
                            const std::function<bool(int slot, const Hotkey&)>& tryReg) {
  hotkeyResult res;
  res.Want = want;
  // The screenshot key is settled first, so the copy key's wish is held back from it. If both want
  // ctrl+shift+c and fallbacks are on, the screenshot key moves to ctrl+shift+a, if that
  // registers, and the copy key can still try ctrl+shift+c.
  std::set<std::string> used{want[hotkeySlotCopy].String()};
  const auto& fallbacks = hotkeyFallbacks();
  const auto fb = fallbacks.find(os);
  for (int slot : {hotkeySlotShot, hotkeySlotCopy}) {
    if (slot == hotkeySlotCopy) {
      // Lifts the hold so that the copy key can try its own wish. Combinations already refused for
      // the screenshot key stay in the set and are not tried again.
      used.erase(want[hotkeySlotCopy].String());
      if (res.OK[hotkeySlotShot]) used.insert(res.Got[hotkeySlotShot].String());
    }
    std::vector<Hotkey> candidates{want[size_t(slot)]};
    if (autoFallback && fb != fallbacks.end()) {
      for (const std::string& row : fb->second[size_t(slot)]) {
        auto [h, ok] = parseHotkeyFor(row, os);
        if (ok) candidates.push_back(h);
      }
    }
    for (const Hotkey& c : candidates) {
      if (c.Key.empty()) continue;
      const std::string s = c.String();
      if (used.count(s) || hotkeyReservedFor(c, os)) continue;
      // Marked before the attempt, so a wish that also appears among the fallbacks is tried once:
      // a refused ctrl+shift+a goes straight on to ctrl+alt+x.
      used.insert(s);
      if (tryReg(slot, c)) {
        res.Got[size_t(slot)] = c;
        res.OK[size_t(slot)] = true;
        break;
      }
    }
  }
  return res;
}

winHotkeyCode winHotkey(const Hotkey& h) {
  winHotkeyCode out;
  // Holding the key down then gives one message instead of a stream of repeats.
  out.modifiers = platform::MOD_NOREPEAT;
  if (h.Alt) out.modifiers |= platform::MOD_ALT;
  if (h.Ctrl) out.modifiers |= platform::MOD_CONTROL;
  if (h.Shift) out.modifiers |= platform::MOD_SHIFT;
  if (h.Cmd) out.modifiers |= platform::MOD_WIN;
  const std::string key = normalKey(h.Key);
  if (key.size() == 1 && validHotkeyKey(key)) {
    // The virtual-key codes of 0-9 and A-Z equal their ASCII codes.
    out.vk = uint32_t(uint8_t(key[0]));
    out.ok = true;
  } else if (const int n = functionKeyNumber(key); n >= 1 && n <= 12) {
    // F1 is virtual key 112, so F12 gives 123.
    out.vk = uint32_t(111 + n);
    out.ok = true;
  }
  return out;
}

// ---- the hotkey thread ----

hotkeyHost::hotkeyHost(hotkeyPortOpener open, base::Clock& clock) : open_(std::move(open)), clock_(clock) {}

hotkeyHost::~hotkeyHost() {
  uint32_t tid;
  {
    std::lock_guard<std::mutex> l(mu);
    // run sets port_ before it stores the id under mu, so a nonzero id read here means port_ can
    // be used from this thread.
    tid = hotkeyThreadID;
  }
  // The port is the thread's; it is only read here to post the quit.
  if (tid != 0 && port_) port_->PostThreadMessageW(tid, platform::WM_QUIT, 0, 0);
  // The thread uses port_ and mu, so it must end before the members are destroyed.
  task_.Join();
}

uint32_t hotkeyHost::threadID() const {
  std::lock_guard<std::mutex> l(mu);
  return hotkeyThreadID;
}

void hotkeyHost::Start(const HotkeyPair& want, hotkeyDone done, hotkeyActions actions) {
  {
    std::lock_guard<std::mutex> l(mu);
    // Stored before the thread starts, so the first registerPending in run finds it.
    pendingHotkeys = hkRequest{want, true, std::move(done)};
  }
  task_ = base::Task("快捷键", [this, actions = std::move(actions)] { run(actions); });
}

void hotkeyHost::Apply(const HotkeyPair& want, bool autoFallback, hotkeyDone done) {
  uint32_t tid;
  bool failed;
  {
    std::lock_guard<std::mutex> l(mu);
    // A request still waiting is overwritten and its done does not run. With no id and no failure
    // yet, the request stays in the slot until run reaches registerPending.
    pendingHotkeys = hkRequest{want, autoFallback, std::move(done)};
    tid = hotkeyThreadID;
    failed = portFailed;
  }
  if (tid != 0 && port_) {
    port_->PostThreadMessageW(tid, msgHotkeysChanged, 0, 0);
  } else if (failed) {
    // No thread reads requests: answer this one as refused at once.
    registerPending();
  }
}

void hotkeyHost::registerPending() {
  std::optional<hkRequest> req;
  bool failed;
  {
    std::lock_guard<std::mutex> l(mu);
    // Taking the request empties the slot. After two quick Apply calls the first message may take
    // the newer request, and the second then finds nothing to do.
    req.swap(pendingHotkeys);
    failed = portFailed;
  }
  if (!req) return;
  platform::HotkeyPort* port = failed ? nullptr : port_.get();
  if (port) {
    // Old keys go first, or a combination that is kept or moved to the other slot would be refused
    // as taken. They are not restored if the new ones fail.
    port->UnregisterHotKey(hotkeyIDCopy);
    port->UnregisterHotKey(hotkeyIDShot);
  }
  hotkeyResult res = resolveHotkeys(kHotkeyOS, req->want, req->autoFallback, [port](int slot, const Hotkey& h) {
    if (!port) return false;
    const winHotkeyCode code = winHotkey(h);
    if (!code.ok) return false;
    const platform::HotkeyStatus st =
        port->RegisterHotKey(slot == hotkeySlotCopy ? hotkeyIDCopy : hotkeyIDShot, code.modifiers, code.vk);
    if (!st.ok)
      Logf("快捷键 %s 注册失败:%v(错误码 %d 表示已被其他程序占用)", h.Label(), st.text,
           platform::ERROR_HOTKEY_ALREADY_REGISTERED);
    return st.ok;
  });
  if (req->done) {
    // Run apart from the hotkey thread, so a slow callback does not hold up key messages.
    base::Go("快捷键", [done = std::move(req->done), res] { done(res); });
  }
}

void hotkeyHost::sendCopyKeystroke() {
  using platform::KEYEVENTF_KEYUP;
  // Shift is released first because the user may still hold it from the hotkey, and the program
  // would then see Ctrl+Shift+C instead of a copy.
  const platform::KeyInput in[] = {
      {platform::VK_SHIFT, KEYEVENTF_KEYUP}, {platform::VK_CONTROL, 0}, {'C', 0},
      {'C', KEYEVENTF_KEYUP},                {platform::VK_CONTROL, KEYEVENTF_KEYUP},
  };
  port_->SendInput(in);
  ownKeystrokeAt_ = clock_.Now();
}

void hotkeyHost::run(hotkeyActions actions) {
  auto port = open_ ? open_() : base::Result<std::unique_ptr<platform::HotkeyPort>>(base::Error("no hotkey port"));
  if (!port.ok()) {
    Logf("全局快捷键不可用:%v", port.error().Text());
    {
      std::lock_guard<std::mutex> l(mu);
      // Set before registerPending, so a request stored earlier is answered there and a later
      // Apply sees the flag and answers its own.
      portFailed = true;
    }
    registerPending();
    return;
  }
  port_ = std::move(port).value();
  {
    std::lock_guard<std::mutex> l(mu);
    // Published before registerPending: an Apply that still read 0 has already stored its request,
    // which the call below takes, and a later one posts a message.
    hotkeyThreadID = port_->ThreadID();
  }
  registerPending();
  platform::HotkeyMsg msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
  while (port_->GetMessageW(msg) > 0) {
    if (msg.message == msgHotkeysChanged) {
      registerPending();
    } else if (msg.message == platform::WM_HOTKEY && msg.wparam == uint64_t(hotkeyIDCopy)) {
      // Without this, a copy key of Ctrl+Alt+C with Alt still held would set itself off again with
      // its own Ctrl+C.
      if (ownKeystrokeAt_ && clock_.Since(*ownKeystrokeAt_) < kOwnKeystrokeEcho) continue;
      // The gate has to open before the keystroke, so that the copy it causes finds it open.
      if (actions.copy) actions.copy();
      sendCopyKeystroke();
      // Lets the foreground program take the keystroke before the next message.
      base::Timer pause(clock_, std::chrono::milliseconds(50));
      pause.C().Pop();
    } else if (msg.message == platform::WM_HOTKEY && msg.wparam == uint64_t(hotkeyIDShot)) {
      if (actions.shot) actions.shot();
    }
  }
}

// ---- the process's hotkeys ----

namespace {
hotkeyHost& processHotkeys() {
  // Lives for the whole process, as the thread does.
  static hotkeyHost* h = new hotkeyHost(platform::OpenSystemHotkeys);
  return *h;
}
}  // namespace

hotkeyActions engineHotkeyActions(const std::weak_ptr<Engine>& engine) {
  hotkeyActions actions;
  actions.copy = [engine] {
    // The host outlives the engine, so a press after the engine is gone does nothing.
    if (auto e = engine.lock()) e->OpenManualGate(std::chrono::seconds(4));
  };
  actions.shot = [engine] {
    if (auto e = engine.lock()) e->StartSnip();
  };
  return actions;
}

void StartHotkeys(const std::shared_ptr<Engine>& engine, hotkeyDone done) {
  const Config cfg = LoadConfig();
  // The cache holds the configured keys, even if registration then settles on a fallback.
  applyHotkeyLabels(cfg);
  auto [shot, copy] = Hotkeys(cfg);
  processHotkeys().Start(HotkeyPair{shot, copy}, std::move(done), engineHotkeyActions(engine));
}

void ApplyHotkeys(const HotkeyPair& want, bool autoFallback, hotkeyDone done) {
  // The cached labels stay as they are; applyHotkeyLabels refreshes them separately.
  processHotkeys().Apply(want, autoFallback, std::move(done));
}

}  // namespace tandril
