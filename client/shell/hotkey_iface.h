#pragma once
// The part of the hotkey service that the shell uses: key combinations, their texts and
// labels, the reserved ones, the configured pair, the cached labels and the registration
// request. Until the hotkey thread exists, a request registers nothing and is answered at
// once with what was asked for.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "client/core/config.h"

namespace tandril {

// One key combination; an empty Key stands for none. A parsed Key is upper case: "0"-"9",
// "A"-"Z" or "F1"-"F12".
struct Hotkey {
  bool Ctrl = false;
  bool Shift = false;
  bool Alt = false;
  bool Cmd = false;  // the Windows key
  std::string Key;

  // "ctrl", "cmd", "alt", "shift" as set, then the key in lower case, joined with "+".
  std::string String() const;
  std::string Label() const;
  bool Equal(const Hotkey& o) const { return String() == o.String(); }
  bool hasModifier() const { return Ctrl || Alt || Cmd; }
};

inline constexpr int hotkeySlotShot = 0;
inline constexpr int hotkeySlotCopy = 1;
using HotkeyPair = std::array<Hotkey, 2>;  // by slot

struct hotkeyResult {
  HotkeyPair Want;
  HotkeyPair Got;
  std::array<bool, 2> OK{false, false};
  // The slot is registered with a fallback instead of what was asked for.
  bool Switched(int slot) const;
};

using hotkeyDone = std::function<void(const hotkeyResult&)>;

inline constexpr std::string_view kHotkeyOS = "windows";

bool validHotkeyKey(std::string_view key);
std::pair<Hotkey, bool> ParseHotkey(std::string_view text);
std::string hotkeyLabelFor(const Hotkey& h, std::string_view os);
bool hotkeyReservedFor(const Hotkey& h, std::string_view os);
// (screenshot, copy) of the configuration, each its default when unset or unreadable.
std::pair<Hotkey, Hotkey> Hotkeys(const Config& c);

// The cached labels: recomputed from the configuration; read as (copy, screenshot).
void applyHotkeyLabels(const Config& c);
std::pair<std::string, std::string> hotkeyLabels();

// Asks for the pair to be registered; done runs on a task of its own with the outcome.
void ApplyHotkeys(const HotkeyPair& want, bool autoFallback, hotkeyDone done);

}  // namespace tandril
