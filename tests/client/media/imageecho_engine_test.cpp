/*
 * Drives the engine's image echo warning with a fake process list, then drains the event queue and
 * compares kinds and texts. The warned flag belongs to the engine, so both tests build their own.
 * The first call turns the process names into a warning; later calls log a direction instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "client/engine/engine.h"
#include "client/core/i18n.h"
#include "platform/proclist.h"

namespace tandril {
namespace {

using Reports = std::vector<std::pair<EventKind, std::string>>;

// Pops until the queue is empty, so what it returns is in posting order and a second call would
// not see it again.
Reports reports(Engine& e) {
  Reports got;
  while (auto ev = e.Events.TryPop()) got.emplace_back(ev->Kind, ev->Text);
  return got;
}

TEST(EngineImageEcho, FirstEchoWarnsOnceThenLogsItsDirection) {
  base::FakeClock clock;
  Engine e(clock);
  platform::FakeProcessList procs;
  procs.Set({{7, "bash", "/bin/bash", 1}, {8, "ToDesk.exe", "", 1}});
  e.warnImageEcho(false, procs);
  e.warnImageEcho(true, procs);
  e.warnImageEcho(false, procs);
  EXPECT_EQ(reports(e), (Reports{{EvWarn, Tf("engine.imgecho.app", "ToDesk", "ToDesk")},
                                  {EvLog, T("engine.imgecho.recv")},
                                  {EvLog, T("engine.imgecho.send")}}));
  EXPECT_TRUE(e.imgEchoWarned.load());
  EXPECT_EQ(procs.Calls(), 1) << "the processes are listed for the first warning only";
}

TEST(EngineImageEcho, NoKnownToolGivesTheGeneralWarning) {
  base::FakeClock clock;
  Engine e(clock);
  platform::FakeProcessList procs;
  procs.Fail(base::Error("cannot list"));
  e.warnImageEcho(true, procs);
  EXPECT_EQ(reports(e), (Reports{{EvWarn, T("engine.imgecho.other")}})) << "the first warns whatever its direction";
}

}  // namespace
}  // namespace tandril
