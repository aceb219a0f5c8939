// Target choice of a send from the roles, the pick mode, the forced flag and the last pick.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/engine/engine.h"

namespace tandril {
namespace {

// X is in no case's senders or receivers, so it stands for a device outside the roles. An own id
// of 0 means the id is not known yet.
constexpr int64_t A = 11, B = 12, C = 13, X = 99;

// With set false the engine gets no PickTargets hook at all. Otherwise the hook is installed even
// in cases that expect no window, so an unwanted call shows up in asked.
struct pickHook {
  bool set = true;
  PickResult answer{};
};

// A case names just what differs from the defaults here. Designated initializers must follow
// declaration order, so moving a field means reordering the table entries that use it.
struct targetCase {
  std::string name;
  DeviceIDs senders{}, receivers{};
  bool duplex = false;
  int64_t me = 0;
  bool ask = false;
  bool forced = false;
  pickHook hook{};
  DeviceIDs lastPick{};
  // expected
  std::optional<DeviceIDs> targets{};
  // True together with empty targets means there was nothing to choose; false means the pick
  // window gave no usable answer.
  bool ok = true;
  bool asked = false;
  DeviceIDs shownDefault{};  // the ticks the window opened with
  bool remembered = false;
};

// The closing true marks the window as confirmed. The "pick closed" case builds its PickResult by
// hand to get false there, with B still ticked.
PickResult picked(DeviceIDs ids, bool remember = false) { return PickResult{std::move(ids), remember, true}; }

// The first three cases turn on both ask and forced, so they also prove that a device with nobody
// to send to does not open the window.
const std::vector<targetCase> kCases = {
    {.name = "id not yet known", .senders = {A}, .receivers = {B, C}, .me = 0, .ask = true, .forced = true},
    {.name = "sender without receivers", .senders = {A}, .receivers = {}, .me = A, .ask = true, .forced = true},
    {.name = "plain receiver", .senders = {A}, .receivers = {B, C}, .me = B, .ask = true, .forced = true},
    {.name = "not in the roles", .senders = {A}, .receivers = {B}, .me = X},
    {.name = "no roles at all", .me = A},
    {.name = "duplex receiver sends to its senders, never asked",
     .senders = {A},
     .receivers = {B},
     .duplex = true,
     .me = B,
     .ask = true,
     .forced = true,
     .targets = DeviceIDs{A}},
    {.name = "duplex sender", .senders = {A}, .receivers = {B}, .duplex = true, .me = A, .targets = DeviceIDs{B}},
    {.name = "fixed mode, forced", .senders = {A}, .receivers = {B, C}, .me = A, .forced = true, .targets = DeviceIDs{B, C}},
    {.name = "ask mode, copied normally",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .targets = DeviceIDs{B, C}},
    {.name = "ask mode, forced, no hook",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.set = false},
     .targets = DeviceIDs{B, C}},
    {.name = "ask mode, forced: the pick",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.answer = picked({C})},
     .targets = DeviceIDs{C},
     .asked = true,
     .shownDefault = {B, C}},
    {.name = "the last pick is ticked, even a device no longer a receiver",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.answer = picked({B})},
     .lastPick = {X},
     .targets = DeviceIDs{B},
     .asked = true,
     .shownDefault = {X}},
    {.name = "pick closed",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.answer = PickResult{{B}, false, false}},
     .ok = false,
     .asked = true,
     .shownDefault = {B, C}},
    {.name = "nothing ticked",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.answer = picked({})},
     .ok = false,
     .asked = true,
     .shownDefault = {B, C}},
    {.name = "remembered pick",
     .senders = {A},
     .receivers = {B, C},
     .me = A,
     .ask = true,
     .forced = true,
     .hook = {.answer = picked({B, C}, true)},
     .targets = DeviceIDs{B, C},
     .asked = true,
     .shownDefault = {B, C},
     .remembered = true},
};

TEST(Targets, RolesPickModeAndLastPick) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new engine: SetMyDevice(0) keeps an id learned earlier, so a shared engine
    // could not return to "not yet known".
    auto e = NewEngine();
    e->SetRolesDuplex(c.senders, c.receivers, c.duplex);
    e->SetMyDevice(c.me);
    Config cfg = DefaultConfig();
    cfg.PickMode = c.ask ? "ask" : "fixed";
    e->SetPrefs(cfg);
    e->SetLastPick(c.lastPick);
    bool asked = false;
    DeviceIDs shown;
    if (c.hook.set) {
      e->PickTargets = [&](const base::Context&, const PickRequest& req) {
        asked = true;
        // The request below leaves Default empty, so what is recorded here was filled in by the
        // engine.
        shown = req.Default;
        return c.hook.answer;
      };
    }
    PickRequest req;
    req.Kind = KindImage;
    req.Format = "PNG";
    auto [targets, ok] = e->targetsFor(base::Context(), c.forced, req);
    // Both sides are optionals, so a missing list and an empty list count as different results.
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(shown, c.shownDefault);

    std::optional<Event> ev = e->Events.TryPop();
    // The queue must be empty unless the pick was to be remembered.
    EXPECT_EQ(ev.has_value(), c.remembered);
    if (ev) {
      EXPECT_EQ(ev->Kind, EvPickRemembered);
      EXPECT_EQ(ev->Targets, *c.targets);
    }
    // A confirmed pick becomes the next window's ticks; any other answer leaves it.
    const DeviceIDs nextDefault = e->defaultPick({B, C});
    // For example, with a last pick of {X} and a confirmed {B} the next default is {B}; after a
    // closed window with no last pick it stays {B, C}.
    const DeviceIDs unchanged = c.lastPick.empty() ? DeviceIDs{B, C} : c.lastPick;
    // The targets are dereferenced just for a confirmed pick, where the table sets them.
    EXPECT_EQ(nextDefault, c.asked && c.ok ? *c.targets : unchanged);
  }
}

// Appending to the returned list must not reach the engine's receivers, or one send could change
// the roles for later ones.
TEST(Targets, TheTargetListIsTheCallersOwn) {
  auto e = NewEngine();
  e->SetRolesDuplex({A}, {B, C}, false);
  e->SetMyDevice(A);
  auto [targets, ok] = e->targetsFor(base::Context(), false, PickRequest{});
  ASSERT_TRUE(ok && targets);
  targets->push_back(X);
  EXPECT_EQ(std::get<1>(e->Roles()), (DeviceIDs{B, C}));
}

}  // namespace
}  // namespace tandril
