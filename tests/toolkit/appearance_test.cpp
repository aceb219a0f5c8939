/*
 * Checks that the theme variant follows the desktop's colour-scheme setting, read over D-Bus from
 * a fake portal. Follow sets the process-wide variant at once, then reports later changes through
 * the app's loop, so the tests change the portal's value and run LoopUntil to see the effect. The
 * bus has to be started first, since the portal and the app both connect to it.
 */
#include <gtest/gtest.h>

#include "toolkit/app.h"
#include "toolkit/appearance.h"
#include "toolkit/testing/fake_desktop.h"
#include "toolkit/theme.h"
#include "toolkit/window.h"
#include "loop_until.h"

namespace toolkit {
namespace {

using testing::FakeAppearance;
using testing::LoopUntil;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// bus must live until the test ends.
#define PRIVATE_BUS()                                                   \
  auto bus = testing::PrivateSessionBus::Start();                       \
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon: " << bus.error().Text()

TEST(DesktopScheme, ValuesOfTheSetting) {
  struct Case {
    std::optional<uint32_t> scheme;
    Variant want;
  } cases[] = {{std::nullopt, kVariantLight}, {0u, kVariantLight}, {1u, kVariantDark}, {2u, kVariantLight},
               {7u, kVariantLight}};
  for (const auto& c : cases)
    EXPECT_EQ(VariantOfColorScheme(c.scheme), c.want) << (c.scheme ? int(*c.scheme) : -1);
}

TEST(DesktopScheme, NoPortalOrNoValueIsLight) {
  PRIVATE_BUS();
  App app("test.scheme.none");
  // Starts from dark, so a light result can only come from Follow.
  SetVariant(kVariantDark);
  auto d = DesktopScheme::Follow(app);
  EXPECT_EQ(d->Current(), kVariantLight);
  EXPECT_EQ(CurrentVariant(), kVariantLight);

  auto portal = FakeAppearance::Start(std::nullopt);
  ASSERT_TRUE(portal.ok()) << portal.error().Text();
  SetVariant(kVariantDark);
  auto d2 = DesktopScheme::Follow(app);
  EXPECT_EQ(CurrentVariant(), kVariantLight);
}

TEST(DesktopScheme, DarkAtStartThenFollowsChangesAndRepaints) {
  PRIVATE_BUS();
  auto portal = FakeAppearance::Start(1u);
  ASSERT_TRUE(portal.ok()) << portal.error().Text();
  App app("test.scheme.follow");
  auto w = app.NewWindow("w");
  std::vector<Variant> seen;
  auto d = DesktopScheme::Follow(app, [&](Variant v) { seen.push_back(v); });
  EXPECT_EQ(CurrentVariant(), kVariantDark);

  // The caller owns the rendered surface. Drawing clears the dirty mark, so a later mark must come
  // from the variant change.
  cairo_surface_destroy(w->GetCanvas().RenderSurface());
  ASSERT_FALSE(w->GetCanvas().Dirty());
  ASSERT_FALSE((*portal)->Set(2u));
  ASSERT_TRUE(LoopUntil(app, [&] { return !seen.empty(); }));
  // The dark value found at the start is not reported, only the change.
  EXPECT_EQ(seen, std::vector<Variant>{kVariantLight});
  EXPECT_EQ(CurrentVariant(), kVariantLight);
  EXPECT_TRUE(w->GetCanvas().Dirty());

  ASSERT_FALSE((*portal)->Set(1u));
  ASSERT_TRUE(LoopUntil(app, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), kVariantDark);
  // The variant outlives the test, so it is put back to light.
  SetVariant(kVariantLight);
}

}  // namespace
}  // namespace toolkit

#undef PRIVATE_BUS
