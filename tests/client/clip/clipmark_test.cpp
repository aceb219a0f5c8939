/*
 * Checks which clipboard items an engine lets through and what it reports when it does not. The
 * marks put on received content depend on a process-wide switch, and an item carrying a mark
 * passes only while the engine's manual gate is open. The engine tests drain the event queue right
 * after creation, so a later drain shows only what the calls under test posted.
 */
#include "client/clip/clipmark.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/clip/clipconflict.h"
#include "client/engine/engine.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"

namespace tandril {
namespace {

// Takes what is queued without waiting, so events must be posted before the call.
std::vector<Event> drain(Engine& e) {
  std::vector<Event> out;
  while (auto ev = e.Events.TryPop()) out.push_back(std::move(*ev));
  return out;
}

TEST(ClipMarks, ReceivedMarksFollowTheSetting) {
  ASSERT_TRUE(markReceived.load()) << "on at start";
  const auto marks = currentReceivedMarks();
  ASSERT_EQ(marks.size(), 3u);
  const char* names[] = {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                         "CanUploadToCloudClipboard"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(marks[i].Name, names[i]);
    EXPECT_EQ(marks[i].Data, base::Bytes(4, 0));
  }
  setMarkReceived(false);
  EXPECT_TRUE(currentReceivedMarks().empty());
  // Puts the process-wide switch back on, the state this test itself expects at its start.
  setMarkReceived(true);
  EXPECT_EQ(currentReceivedMarks().size(), 3u);
}

// Marked content passes only through the open gate, which it does not consume; the
// first item held back logs once.
TEST(ClipMarks, MarkedContentNeedsTheGate) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  drain(*e);
  ClipItem plain, marked;
  plain.Kind = marked.Kind = KindImage;
  marked.Types = {"ExcludeClipboardContentFromMonitorProcessing"};

  EXPECT_TRUE(checkClipMarks(*e, plain));
  EXPECT_FALSE(checkClipMarks(*e, marked));
  EXPECT_FALSE(checkClipMarks(*e, marked));
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvLog);
  EXPECT_EQ(evs[0].Text, T("engine.marked.skip"));

  e->OpenManualGate(std::chrono::seconds(4));
  EXPECT_TRUE(checkClipMarks(*e, marked));
  EXPECT_TRUE(e->manualGateOpen()) << "the gate is only read";
  // The gate was opened for 4 s; 5 s on the fake clock closes it.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(checkClipMarks(*e, marked));
  EXPECT_TRUE(drain(*e).empty()) << "shown once per run";
}

TEST(ClipConflict, ToolFolder) {
  // Both folder names must be separate neighbouring path components with something below them;
  // case and slash direction do not matter. "wetype\dsclp" at the end of a path does not match.
  struct Case {
    const char* path;
    bool tool;
  } cases[] = {
      {"C:\\Users\\a\\AppData\\Roaming\\WeType\\DSCLP\\x.png", true},
      {"c:/users/a/wetype/dsclp/y", true},
      {"/home/a/.config/WETYPE/dsclp/z.jpg", true},
      {"C:\\WeTypeDsclp\\z", false},
      {"C:\\Users\\a\\wetype\\dsclp", false},
      {"C:\\Users\\a\\Pictures\\x.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConflictToolPath(c.path), c.tool) << c.path;
}

TEST(ClipConflict, WarnsOncePerRun) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  drain(*e);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { warnClipConflict(*e); });
  for (auto& t : ts) t.join();
  // Four racing calls and this later one still give a single event.
  warnClipConflict(*e);
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvWarn);
  EXPECT_EQ(evs[0].Text, T("engine.clipconflict"));
}

}  // namespace
}  // namespace tandril
