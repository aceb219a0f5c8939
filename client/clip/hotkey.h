#pragma once
// The two global keys: the screenshot key starts a screenshot, the copy key opens the
// engine's manual gate and makes the foreground program copy. Key combinations, their
// canonical texts and labels, the reserved and fallback tables, the rule that picks what
// gets registered, and the hotkey thread that owns the registrations.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "client/core/config.h"
#include "platform/hotkey.h"

namespace tandril {

class Engine;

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
  // The label on the running system (hotkeyLabelFor "windows").
  std::string Label() const;
  bool Equal(const Hotkey& o) const { return String() == o.String(); }
  // Ctrl, Alt or Cmd (Shift alone does not count).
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

struct hkRequest {
  HotkeyPair want;
  bool autoFallback = false;  // fallbacks may be tried
  hotkeyDone done;            // may be empty
};

inline constexpr int hotkeyIDCopy = 1;
inline constexpr int hotkeyIDShot = 2;
inline constexpr uint32_t msgHotkeysChanged = platform::WM_APP + 7;

// The operating-system name this client looks up in the tables.
inline constexpr std::string_view kHotkeyOS = "windows";

// Canonical texts that may never be registered, by system.
const std::map<std::string, std::vector<std::string>, std::less<>>& reservedHotkeys();
// Ordered fallbacks per slot (screenshot, copy), by system.
const std::map<std::string, std::array<std::vector<std::string>, 2>, std::less<>>& hotkeyFallbacks();

// Function-key numbers are normalised: "F01" is F1.
bool validHotkeyKey(std::string_view key);
// (combination, ok).
std::pair<Hotkey, bool> parseHotkeyFor(std::string_view text, std::string_view os);
std::pair<Hotkey, bool> ParseHotkey(std::string_view text);
std::string hotkeyLabelFor(const Hotkey& h, std::string_view os);
bool hotkeyReservedFor(const Hotkey& h, std::string_view os);
bool hotkeyReserved(const Hotkey& h);

// The configured text, else the default text.
Hotkey hotkeySpec(std::string_view text, std::string_view def);
// (screenshot, copy) of the configuration.
std::pair<Hotkey, Hotkey> Hotkeys(const Config& c);

// The cached labels: recomputed from the configuration; read as (copy, screenshot).
void applyHotkeyLabels(const Config& c);
std::pair<std::string, std::string> hotkeyLabels();

// Picks what gets registered: tryReg(slot, combination) attempts one registration.
hotkeyResult resolveHotkeys(std::string_view os, const HotkeyPair& want, bool autoFallback,
                            const std::function<bool(int slot, const Hotkey&)>& tryReg);

struct winHotkeyCode {
  uint32_t modifiers = 0;
  uint32_t vk = 0;
  bool ok = false;
};
// RegisterHotKey's modifier flags (always with MOD_NOREPEAT) and virtual key.
winHotkeyCode winHotkey(const Hotkey& h);

// Copy-key presses this soon after our own copy keystroke are that keystroke coming back
// through our own registration (with Alt held, Ctrl+C matches Ctrl+Alt+C).
inline constexpr base::Duration kOwnKeystrokeEcho = std::chrono::milliseconds(250);

// What the keys do.
struct hotkeyActions {
  std::function<void()> copy;  // before the copy keystroke
  std::function<void()> shot;
};

using hotkeyPortOpener = std::function<base::Result<std::unique_ptr<platform::HotkeyPort>>()>;

// The hotkey thread with its request slot. The process has one (StartHotkeys); tests make
// their own on a fake port.
class hotkeyHost {
 public:
  hotkeyHost(hotkeyPortOpener open, base::Clock& clock = base::Clock::Real());
  // Ends the thread (a posted WM_QUIT) and joins it.
  ~hotkeyHost();
  hotkeyHost(const hotkeyHost&) = delete;
  hotkeyHost& operator=(const hotkeyHost&) = delete;

  // Stores the request and starts the thread; once per host.
  void Start(const HotkeyPair& want, hotkeyDone done, hotkeyActions actions);
  // Queues a registration, replacing one not yet taken.
  void Apply(const HotkeyPair& want, bool autoFallback, hotkeyDone done);
  // The thread's id once it runs with a port; 0 before.
  uint32_t threadID() const;

 private:
  void run(hotkeyActions actions);
  void registerPending();
  void sendCopyKeystroke();

  hotkeyPortOpener open_;
  base::Clock& clock_;
  // mu guards pendingHotkeys, hotkeyThreadID and portFailed.
  mutable std::mutex mu;
  std::optional<hkRequest> pendingHotkeys;
  uint32_t hotkeyThreadID = 0;
  bool portFailed = false;  // the thread found no port: requests are answered as refused
  // Hotkey thread only.
  std::unique_ptr<platform::HotkeyPort> port_;
  std::optional<base::TimePoint> ownKeystrokeAt_;
  base::Task task_;
};

// What the keys do to an engine: the copy key opens its manual gate for 4 s, the
// screenshot key starts a screenshot.
hotkeyActions engineHotkeyActions(const std::weak_ptr<Engine>& engine);

// The process's hotkeys: the first registration with the configured keys, the thread on
// the desktop's port; the copy key opens the engine's manual gate for 4 s, the screenshot
// key starts a screenshot. done gets the first result.
void StartHotkeys(const std::shared_ptr<Engine>& engine, hotkeyDone done);
void ApplyHotkeys(const HotkeyPair& want, bool autoFallback, hotkeyDone done);

}  // namespace tandril
