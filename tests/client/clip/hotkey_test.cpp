// Key combinations, the registration rule and the hotkey thread on a fake port.
#include "client/clip/hotkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "client/engine/engine.h"
#include "platform/hotkey_fake.h"

namespace tandril {
namespace {

using platform::FakeHotkeyPort;
using platform::MOD_ALT;
using platform::MOD_CONTROL;
using platform::MOD_NOREPEAT;
using platform::MOD_SHIFT;

// Returns a value, so it can only use EXPECT: text that does not parse is recorded as a failure
// and the test goes on with whatever ParseHotkey returned.
Hotkey hk(const char* text) {
  auto [h, ok] = ParseHotkey(text);
  EXPECT_TRUE(ok) << text;
  return h;
}

TEST(HotkeyText, ParsingLabelsAndEquality) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;  // when ok
    const char* label;
  };
  const Case cases[] = {
      {"Ctrl + Shift + a", true, "ctrl+shift+a", "Ctrl+Shift+A"},
      {" CTRL+shift+A ", true, "ctrl+shift+a", "Ctrl+Shift+A"},
      {"control+shift+a", true, "ctrl+shift+a", "Ctrl+Shift+A"},
      {"shift+ctrl+alt+ctrl+7", true, "ctrl+alt+shift+7", "Ctrl+Alt+Shift+7"},
      {"option+f", true, "alt+f", "Alt+F"},
      {"ctrl+f12", true, "ctrl+f12", "Ctrl+F12"},
      // Function-key numbers are normalised: F01 is F1 in every form.
      {"ctrl+f01", true, "ctrl+f1", "Ctrl+F1"},
      {"alt+F09", true, "alt+f9", "Alt+F9"},
      {"alt+f4", true, "alt+f4", "Alt+F4"},  // parses; reserved below
      {"shift+a", false, "", ""},
      {"ctrl+a+b", false, "", ""},
      {"ctrl++a", false, "", ""},
      {"ctrl+", false, "", ""},
      {"ctrl+f13", false, "", ""},
      {"ctrl+f00", false, "", ""},
      {"ctrl+f123", false, "", ""},
      {"ctrl+esc", false, "", ""},
      {"win+a", false, "", ""},
      {"ctrl+shift", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [h, ok] = ParseHotkey(c.text);
    EXPECT_EQ(ok, c.ok);
    // Refused rows carry an empty canonical form, which hk() below would itself report as a
    // failure.
    if (!c.ok) continue;
    EXPECT_EQ(h.String(), c.canonical);
    EXPECT_EQ(h.Label(), c.label);
    // Parsing the canonical form again must give an equal key, so a key can be stored as text and
    // read back unchanged.
    EXPECT_TRUE(h.Equal(hk(c.canonical)));
  }
  EXPECT_TRUE(hk("ctrl+f01").Equal(hk("ctrl+f1")));
  EXPECT_FALSE(hk("ctrl+shift+a").Equal(hk("ctrl+alt+a")));
  // The Windows key parses elsewhere; on Windows it is refused and always reserved.
  auto [mac, macOK] = parseHotkeyFor("cmd+shift+4", "darwin");
  ASSERT_TRUE(macOK);
  EXPECT_EQ(mac.String(), "cmd+shift+4");
  EXPECT_EQ(mac.Label(), "Win+Shift+4");
  EXPECT_TRUE(hotkeyReserved(mac));
  EXPECT_TRUE(hotkeyReserved(hk("alt+f4")));
  EXPECT_FALSE(hotkeyReserved(hk("ctrl+f4")));
  EXPECT_EQ(Hotkey{}.Label(), "");
}

// Digits and capital letters have their ASCII value as the Windows code, and F1 to F12 run from
// 0x70 to 0x7B (0x70 + 11). Keys are checked here in their stored form, so a lower-case "a" is
// refused although ParseHotkey accepts it, and a lone "F" is the letter, 0x46.
TEST(HotkeyText, KeysAndWindowsCodes) {
  struct Case {
    const char* key;
    bool valid;
    uint32_t vk;
  };
  const Case cases[] = {{"0", true, 0x30}, {"9", true, 0x39}, {"A", true, 0x41}, {"Z", true, 0x5A},
                        {"F", true, 0x46}, {"F1", true, 0x70}, {"F01", true, 0x70}, {"F12", true, 0x7B},
                        {"F13", false, 0}, {"F0", false, 0},  {"a", false, 0},     {"AB", false, 0},
                        {"", false, 0},    {"F1A", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(validHotkeyKey(c.key), c.valid);
    Hotkey h;
    h.Ctrl = h.Shift = true;
    h.Key = c.key;
    const winHotkeyCode code = winHotkey(h);
    EXPECT_EQ(code.ok, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(code.vk, c.vk);
    EXPECT_EQ(code.modifiers, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT);
  }
  Hotkey all = hk("ctrl+alt+shift+q");
  // Set by hand because ParseHotkey refuses the Windows key here. Alt 1, Ctrl 2, Shift 4 and Win 8
  // add up to 0xF; MOD_NOREPEAT adds 0x4000.
  all.Cmd = true;
  EXPECT_EQ(winHotkey(all).modifiers, 0x400Fu);
}

TEST(HotkeyText, ConfiguredKeysFallBackToTheDefaultsAndFeedTheLabels) {
  Config c = DefaultConfig();
  c.HotkeyShot = "ctrl+alt+F02";
  // Shift alone does not make a valid hotkey, so this slot gets its default, ctrl+shift+c, while
  // the screenshot key keeps its configured value.
  c.HotkeyCopy = "shift+c";  // no modifier that counts
  auto [shot, copy] = Hotkeys(c);
  EXPECT_EQ(shot.String(), "ctrl+alt+f2");
  EXPECT_EQ(copy.String(), "ctrl+shift+c");
  EXPECT_EQ(hotkeySpec("", "ctrl+shift+a").String(), "ctrl+shift+a");
  applyHotkeyLabels(c);
  // The order is reversed between the two calls: Hotkeys() returns the screenshot key first,
  // hotkeyLabels() the copy label first.
  EXPECT_EQ(hotkeyLabels(), (std::pair<std::string, std::string>{"Ctrl+Shift+C", "Ctrl+Alt+F2"}));
  // The labels are kept outside the test, so applying the defaults also undoes the change for
  // whatever runs later in the process.
  applyHotkeyLabels(DefaultConfig());
  EXPECT_EQ(hotkeyLabels(), (std::pair<std::string, std::string>{"Ctrl+Shift+C", "Ctrl+Shift+A"}));
}

// What resolveHotkeys tried, against a set of taken combinations.
struct Registrar {
  std::set<std::string> taken;
  std::vector<std::pair<int, std::string>> tried;
  // Notes the attempt before answering, so refused combinations show up in tried as well. A
  // granted combination is not added to taken: if resolveHotkeys asked for it twice it would be
  // granted twice, and the extra entry in tried would give that away. The function captures this,
  // so the Registrar must outlive it.
  std::function<bool(int, const Hotkey&)> fn() {
    return [this](int slot, const Hotkey& h) {
      tried.emplace_back(slot, h.String());
      return !taken.count(h.String());
    };
  }
};

TEST(HotkeyResolve, FallbacksAndTheUsedSet) {
  using Tried = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    const char* shot;
    const char* copy;
    bool autoFallback;
    std::set<std::string> taken;
    const char* gotShot;  // "" = not registered
    const char* gotCopy;
    Tried tried;
  };
  // Slot 0 is the screenshot key and is settled first, slot 1 the copy key. In "shared fallbacks"
  // both want ctrl+alt+c: it is kept for slot 1, so slot 0 goes on to ctrl+shift+a and ctrl+alt+x,
  // both taken, and gets ctrl+shift+x. In "failed once, not again" ctrl+alt+d has already failed
  // for slot 0, so slot 1 goes from ctrl+alt+c to ctrl+shift+d.
  const Case cases[] = {
      {"both free", "ctrl+shift+a", "ctrl+shift+c", true, {}, "ctrl+shift+a", "ctrl+shift+c",
       {{0, "ctrl+shift+a"}, {1, "ctrl+shift+c"}}},
      // Its first fallback is the wanted key itself, already used.
      {"screenshot key taken", "ctrl+shift+a", "ctrl+shift+c", true, {"ctrl+shift+a"}, "ctrl+alt+x", "ctrl+shift+c",
       {{0, "ctrl+shift+a"}, {0, "ctrl+alt+x"}, {1, "ctrl+shift+c"}}},
      // A combination the screenshot slot registered is not tried for the copy slot, nor
      // one that failed for it.
      {"shared fallbacks", "ctrl+alt+c", "ctrl+alt+c", true, {"ctrl+shift+a", "ctrl+alt+x"}, "ctrl+shift+x",
       "ctrl+alt+c", {{0, "ctrl+shift+a"}, {0, "ctrl+alt+x"}, {0, "ctrl+shift+x"}, {1, "ctrl+alt+c"}}},
      {"failed once, not again", "ctrl+alt+d", "ctrl+shift+c", true,
       {"ctrl+alt+d", "ctrl+shift+c", "ctrl+alt+c"}, "ctrl+shift+a", "ctrl+shift+d",
       {{0, "ctrl+alt+d"}, {0, "ctrl+shift+a"}, {1, "ctrl+shift+c"}, {1, "ctrl+alt+c"}, {1, "ctrl+shift+d"}}},
      {"no fallbacks without auto", "ctrl+shift+a", "ctrl+shift+c", false, {"ctrl+shift+a"}, "", "ctrl+shift+c",
       {{0, "ctrl+shift+a"}, {1, "ctrl+shift+c"}}},
      {"reserved never tried", "alt+f4", "ctrl+shift+c", false, {}, "", "ctrl+shift+c", {{1, "ctrl+shift+c"}}},
      // The copy slot's key is never taken for the screenshot slot, however it is written.
      {"F01 is F1", "ctrl+f01", "ctrl+f1", false, {}, "", "ctrl+f1", {{1, "ctrl+f1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registrar r;
    r.taken = c.taken;
    const HotkeyPair want{hk(c.shot), hk(c.copy)};
    const hotkeyResult res = resolveHotkeys("windows", want, c.autoFallback, r.fn());
    EXPECT_EQ(r.tried, c.tried);
    EXPECT_EQ(res.OK[0], *c.gotShot != 0);
    EXPECT_EQ(res.OK[1], *c.gotCopy != 0);
    // A slot that got nothing holds an empty Hotkey, whose text is empty.
    EXPECT_EQ(res.Got[0].String(), *c.gotShot ? c.gotShot : "");
    EXPECT_EQ(res.Got[1].String(), *c.gotCopy ? c.gotCopy : "");
    // Switched means registered under another combination than the wanted one; a slot left
    // unregistered does not count. The wanted key is compared in canonical form, since a row may
    // spell it differently, as in "ctrl+f01".
    EXPECT_EQ(res.Switched(0), res.OK[0] && std::string(c.gotShot) != hk(c.shot).String());
    EXPECT_EQ(res.Switched(1), res.OK[1] && std::string(c.gotCopy) != hk(c.copy).String());
  }
}

// Results handed to done, in order.
struct Results {
  // Guards got, which the hotkey thread fills while the test waits for it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<hotkeyResult> got;
  hotkeyDone done() {
    return [this](const hotkeyResult& r) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(r);
      cv.notify_all();
    };
  }
  // Counts the results received so far, so one that came before the call is not missed. The 10 s
  // limit is real time, not the fake clock; false means it ran out.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// A host on a fake port; the port stays the test's to drive.
struct FakeHost {
  // Declared before host and so destroyed after it: the host uses this clock until it is gone.
  base::FakeClock clock;
  FakeHotkeyPort* port = nullptr;
  std::unique_ptr<hotkeyHost> host;
  FakeHost() {
    auto p = std::make_unique<FakeHotkeyPort>();
    // Taken before ownership moves on; it stays valid only as long as the port's later owner keeps
    // the port.
    port = p.get();
    // A lambda that captured the unique_ptr itself could not be copied; sharing a holder keeps it
    // copyable. The port can be handed out once, and a second call would return a null pointer.
    auto holder = std::make_shared<std::unique_ptr<platform::HotkeyPort>>(std::move(p));
    host = std::make_unique<hotkeyHost>(
        [holder]() -> base::Result<std::unique_ptr<platform::HotkeyPort>> { return std::move(*holder); }, clock);
  }
  bool waitThread() {
    for (int i = 0; i < 1000 && host->threadID() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return host->threadID() != 0;
  }
};

TEST(HotkeyThread, RegistersTakesTheNewestRequestAndRunsTheKeys) {
  FakeHost f;
  // Makes the wanted screenshot key unavailable, so the start has to fall back to ctrl+alt+x.
  f.port->Occupy(MOD_CONTROL | MOD_SHIFT, 'A');
  std::atomic<int> shots{0}, copies{0};
  Results first;
  // Mind the two orders: the key pair starts with the screenshot key, the actions with the copy
  // action.
  f.host->Start({hk("ctrl+shift+a"), hk("ctrl+shift+c")}, first.done(),
                {[&] { copies++; }, [&] { shots++; }});
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_TRUE(first.got[0].Switched(hotkeySlotShot));
  EXPECT_EQ(first.got[0].Got[0].String(), "ctrl+alt+x");
  EXPECT_FALSE(first.got[0].Switched(hotkeySlotCopy));
  EXPECT_EQ(f.port->Registered()[hotkeyIDShot], std::make_pair(MOD_CONTROL | MOD_ALT, uint32_t('X')));

  ASSERT_TRUE(f.port->Press(MOD_CONTROL | MOD_ALT, 'X'));
  // The copy key: the gate action, then the copy keystroke, then a 50 ms pause.
  std::atomic<bool> typed{false};
  f.port->OnInput([&](const std::vector<platform::KeyInput>&) { typed = true; });
  ASSERT_TRUE(f.port->Press(MOD_CONTROL | MOD_SHIFT, 'C'));
  // Returns once the hotkey thread sleeps on the fake clock, in the pause after the copy
  // keystroke. Both presses have been handled by then, so the counters and inputs can be checked.
  ASSERT_TRUE(f.clock.BlockUntil(1));
  EXPECT_TRUE(typed);
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(copies, 1);
  // Shift is released first because the user still holds it from Ctrl+Shift+C; otherwise the
  // program in front would receive Ctrl+Shift+C instead of Ctrl+C.
  const std::vector<platform::KeyInput> want = {
      {platform::VK_SHIFT, platform::KEYEVENTF_KEYUP}, {platform::VK_CONTROL, 0}, {'C', 0},
      {'C', platform::KEYEVENTF_KEYUP}, {platform::VK_CONTROL, platform::KEYEVENTF_KEYUP}};
  const auto inputs = f.port->Inputs();
  ASSERT_EQ(inputs.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(inputs[i].wVk, want[i].wVk) << i;
    EXPECT_EQ(inputs[i].dwFlags, want[i].dwFlags) << i;
  }

  // Requests queued while the thread pauses: only the newer one is taken and answered.
  Results older, newer;
  // The clock has not moved since the pause began, so the thread cannot take this request before
  // the next one replaces it.
  f.host->Apply({hk("ctrl+alt+s"), hk("ctrl+alt+d")}, false, older.done());
  f.host->Apply({hk("ctrl+shift+x"), hk("ctrl+shift+d")}, false, newer.done());
  f.clock.Advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(newer.waitFor(1));
  EXPECT_TRUE(newer.got[0].OK[0] && newer.got[0].OK[1]);
  EXPECT_EQ(f.port->Registered()[hotkeyIDShot], std::make_pair(MOD_CONTROL | MOD_SHIFT, uint32_t('X')));
  EXPECT_EQ(f.port->Registered()[hotkeyIDCopy], std::make_pair(MOD_CONTROL | MOD_SHIFT, uint32_t('D')));
  // A refused combination without auto stays unregistered.
  Results refused;
  // Ctrl+Shift+A is still occupied from the start of the test. With fallbacks off the slot ends up
  // empty, and the ctrl+shift+x it held before is given up too.
  f.host->Apply({hk("ctrl+shift+a"), hk("ctrl+shift+d")}, false, refused.done());
  ASSERT_TRUE(refused.waitFor(1));
  EXPECT_FALSE(refused.got[0].OK[0]);
  EXPECT_EQ(f.port->Registered().count(hotkeyIDShot), 0u);
  // The thread has answered two later requests by now, so an answer to the older one would already
  // be here.
  std::lock_guard<std::mutex> l(older.mu);
  EXPECT_TRUE(older.got.empty());
}

TEST(HotkeyThread, OurOwnCopyKeystrokeDoesNotFireTheCopyKeyAgain) {
  // With Ctrl+Alt+C and Alt still held, the injected Ctrl+C matches our own registration.
  FakeHost f;
  // Pushes the copy key to its fallback, ctrl+alt+c, the combination this test is about.
  f.port->Occupy(MOD_CONTROL | MOD_SHIFT, 'C');
  std::atomic<int> copies{0};
  // Plays the system's part: each injected keystroke comes back as a press of the registered copy
  // key.
  f.port->OnInput([&](const std::vector<platform::KeyInput>&) { f.port->Press(MOD_CONTROL | MOD_ALT, 'C'); });
  Results r;
  f.host->Start({hk("ctrl+shift+a"), hk("ctrl+shift+c")}, r.done(), {[&] { copies++; }, nullptr});
  ASSERT_TRUE(r.waitFor(1));
  ASSERT_EQ(r.got[0].Got[1].String(), "ctrl+alt+c");

  ASSERT_TRUE(f.port->Press(MOD_CONTROL | MOD_ALT, 'C'));
  ASSERT_TRUE(f.clock.BlockUntil(1));
  // The request is queued behind whatever the keystroke brought back.
  Results sync;
  // Asks for the combinations already in force, so nothing changes; its answer only shows that the
  // thread has got past the returned press.
  f.host->Apply(r.got[0].Got, false, sync.done());
  // The thread is still in its pause and needs the clock to move. Stepping, rather than one
  // advance, also gets it through a second pause if the returned press were taken for a real one,
  // so that the counts below would show it.
  EXPECT_TRUE(f.clock.AdvanceUntil(
      [&] {
        std::lock_guard<std::mutex> l(sync.mu);
        return !sync.got.empty();
      },
      std::chrono::milliseconds(50), std::chrono::seconds(1)));
  EXPECT_EQ(copies, 1);
  // Five events are one copy keystroke; a second one would make ten.
  EXPECT_EQ(f.port->Inputs().size(), 5u);

  // A real press later is the user's again.
  f.port->OnInput(nullptr);
  // Moves past the time in which a press of the copy key is taken for the echo of our own
  // keystroke.
  f.clock.Advance(kOwnKeystrokeEcho);
  ASSERT_TRUE(f.port->Press(MOD_CONTROL | MOD_ALT, 'C'));
  ASSERT_TRUE(f.clock.BlockUntil(1));
  EXPECT_EQ(copies, 2);
  // Ends the pause, as nothing else moves this clock and the thread would be left waiting on it.
  f.clock.Advance(std::chrono::milliseconds(50));
}

TEST(HotkeyThread, WithoutAPortRequestsAreAnsweredAsRefused) {
  base::FakeClock clock;
  // Declared outside the block so that they outlive the host that reports to them.
  Results first, later;
  {
    hotkeyHost host([]() -> base::Result<std::unique_ptr<platform::HotkeyPort>> {
      return base::Error("global hotkeys: no X display (DISPLAY is not set)");
    }, clock);
    host.Start({hk("ctrl+shift+a"), hk("ctrl+shift+c")}, first.done(), {});
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_FALSE(first.got[0].OK[0]);
    EXPECT_FALSE(first.got[0].OK[1]);
    // Fallbacks are allowed here, yet with no port both slots are still refused; the caller gets
    // an answer rather than waiting for one.
    host.Apply({hk("ctrl+alt+x"), hk("ctrl+alt+c")}, true, later.done());
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_FALSE(later.got[0].OK[0] || later.got[0].OK[1]);
  }
}

TEST(HotkeyThread, TheCopyKeyOpensTheEnginesManualGate) {
  // The engine is not given the host's fake clock, so advancing f.clock does not age the gate.
  auto engine = NewEngine();
  FakeHost f;
  Results r;
  f.host->Start({hk("ctrl+shift+a"), hk("ctrl+shift+c")}, r.done(), engineHotkeyActions(engine));
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_FALSE(engine->manualGateOpen());
  ASSERT_TRUE(f.port->Press(MOD_CONTROL | MOD_SHIFT, 'C'));
  // The gate action runs before the keystroke and its pause, so once the thread sleeps the gate
  // must be open.
  ASSERT_TRUE(f.clock.BlockUntil(1));
  EXPECT_TRUE(engine->manualGateOpen());
  EXPECT_TRUE(engine->consumeManualGate());
  f.clock.Advance(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tandril
