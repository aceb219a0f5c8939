/*
 * Converts key combinations between configuration text, Hotkey values and the labels shown to the
 * user. ParseHotkey accepts loose spelling, while String writes one fixed order, and combinations
 * are compared by that string. Hotkeys reads the configured pair through the parser, and
 * applyHotkeyLabels caches the labels made from it. The cache is guarded by a mutex and is as
 * fresh as the last applyHotkeyLabels call, so that call must follow each change of the
 * configuration.
 */
#include "client/shell/hotkey_iface.h"

#include <mutex>

#include "base/task.h"

namespace tandril {

namespace {
constexpr std::string_view kDefaultShot = "ctrl+shift+a";
constexpr std::string_view kDefaultCopy = "ctrl+shift+c";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::mutex labelsMu;
std::pair<std::string, std::string> labels;  // (copy, screenshot)
}  // namespace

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

bool hotkeyResult::Switched(int slot) const {
  if (slot < 0 || slot > 1) return false;
  // A failed slot is not a switched one: with OK false the answer is false, whatever Got holds.
  return OK[size_t(slot)] && !Got[size_t(slot)].Equal(Want[size_t(slot)]);
}

bool validHotkeyKey(std::string_view key) {
  if (key.size() == 1) return (key[0] >= '0' && key[0] <= '9') || (key[0] >= 'A' && key[0] <= 'Z');
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // "F1" and "F12" pass. "F01" and "F0" fail on the leading zero, "F13" on the range.
  return key[1] != '0' && n >= 1 && n <= 12;
}

std::pair<Hotkey, bool> ParseHotkey(std::string_view text) {
  Hotkey h;
  const std::string all = lower(text);
  size_t start = 0;
  bool haveKey = false;
  // The loop also runs at the very end of the text. So "ctrl+" yields an empty last part, which is
  // no valid key, and the whole text is refused; so is an empty text.
  while (start <= all.size()) {
    size_t plus = all.find('+', start);
    std::string part = all.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (part == "ctrl" || part == "control")
      h.Ctrl = true;
    else if (part == "shift")
      h.Shift = true;
    else if (part == "alt")
      h.Alt = true;
    else if (part == "cmd" || part == "win" || part == "super")
      h.Cmd = true;
    else {
      // A second key, as in "ctrl+a+b", is refused, as is any unknown word.
      if (haveKey || !validHotkeyKey(upper(part))) return {Hotkey{}, false};
      h.Key = upper(part);
      haveKey = true;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Shift alone does not count as a modifier, so "shift+a" is refused: it would take a normal
  // capital letter from typing.
  if (!haveKey || !h.hasModifier()) return {Hotkey{}, false};
  return {h, true};
}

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

bool hotkeyReservedFor(const Hotkey& h, std::string_view os) {
  if (os != "windows") return false;
  // The match with "alt+f4" is exact, so "ctrl+alt+f4" is not reserved, while anything with the
  // Windows key is.
  return h.Cmd || h.String() == "alt+f4";
}

std::pair<Hotkey, Hotkey> Hotkeys(const Config& c) {
  auto spec = [](const std::string& text, std::string_view def) {
    auto [h, ok] = ParseHotkey(text);
    return ok ? h : ParseHotkey(def).first;
  };
  return {spec(c.HotkeyShot, kDefaultShot), spec(c.HotkeyCopy, kDefaultCopy)};
}

void applyHotkeyLabels(const Config& c) {
  auto [shot, copy] = Hotkeys(c);
  std::lock_guard<std::mutex> l(labelsMu);
  // The order turns round here: Hotkeys gives the screenshot first, the cache holds the copy label
  // first.
  labels = {hotkeyLabelFor(copy, kHotkeyOS), hotkeyLabelFor(shot, kHotkeyOS)};
}

std::pair<std::string, std::string> hotkeyLabels() {
  std::lock_guard<std::mutex> l(labelsMu);
  return labels;
}

void ApplyHotkeys(const HotkeyPair& want, bool, hotkeyDone done) {
  if (!done) return;
  base::Go("快捷键注册", [want, done] {
    hotkeyResult r;
    r.Want = want;
    r.Got = want;
    r.OK = {true, true};
    done(r);
  });
}

}  // namespace tandril
