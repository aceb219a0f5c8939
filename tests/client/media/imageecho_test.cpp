/*
 * Checks how a copied picture is recognised when it comes back in another encoding. A print holds
 * a coarse grid of brightness and finer 4 x 4 blocks; the echo log keeps recent prints with their
 * digests and way, and answers whether a new print matches under a different digest. A fake clock
 * drives the age limits. The remaining tests turn process names into a tool name, and a shared
 * flag into one warning followed by plain log texts.
 */
#include "client/media/imageecho.h"

#include <gtest/gtest.h>

#include <cmath>

#include "client/core/i18n.h"
#include "tests/client/media/media_fixtures.h"

namespace tandril {
namespace {

using testing::makeImage;
using testing::Pixel;

echoDigest digestOf(uint8_t n) {
  echoDigest d{};
  d[0] = n;
  return d;
}

// A gradient with a dark box, so that prints of it are not flat. At 200 x 120 the box spans x 67
// to 99 and y 31 to 59. The shift brightens the red of the background; with 60 the last four
// columns wrap round to 0 to 3.
Image picture(int w, int h, int shift = 0) {
  return makeImage(w, h, [&](int x, int y) -> Pixel {
    const bool box = x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2;
    return {static_cast<uint8_t>(box ? 20 : x + shift), static_cast<uint8_t>(y * 2), 90, 255};
  });
}

// A print of the given size with every coarse cell and fine block at one brightness.
printRef flatPrint(int w, int h, float luma, uint8_t fine) {
  // Copies the print of a blank picture and overwrites its values, so grid and block counts stay
  // the ones printOf derives from w and h.
  auto p = std::make_shared<imgPrint>(*printOf(Image(w, h)));
  std::fill(p->luma.begin(), p->luma.end(), luma);
  std::fill(p->fine.begin(), p->fine.end(), fine);
  return p;
}

TEST(ImagePrint, GridAndBrightness) {
  // The grids fit a side divided by 24, rounded half up and held between 1 and 96: 36 gives 1.5
  // and so 2, 35 gives 1, and 2350 would give 98 but stops at 96.
  struct Case {
    int w, h, gw, gh;
  } cases[] = {{1, 1, 1, 1}, {100, 40, 4, 2}, {36, 35, 2, 1}, {2350, 100, 96, 4}, {60, 2400, 3, 96}};
  for (const auto& c : cases) {
    printRef p = printOf(Image(c.w, c.h));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->gw, c.gw) << c.w;
    EXPECT_EQ(p->gh, c.gh) << c.h;
    EXPECT_EQ(p->luma.size(), static_cast<size_t>(c.gw) * c.gh);
    EXPECT_EQ(p->fine.size(), static_cast<size_t>((c.w + 3) / 4) * ((c.h + 3) / 4));
  }
  EXPECT_FALSE(printOf(Image()));

  // Fully transparent counts as white; grey 100 is 100 in every cell.
  printRef clear = printOf(makeImage(30, 30, [](int, int) -> Pixel { return {0, 0, 0, 0}; }));
  for (float l : clear->luma) EXPECT_FLOAT_EQ(l, 255.0f);
  for (uint8_t f : clear->fine) EXPECT_EQ(f, 255);
  printRef grey = printOf(makeImage(9, 9, [](int, int) -> Pixel { return {100, 100, 100, 255}; }));
  EXPECT_FLOAT_EQ(grey->luma[0], 100.0f);
  // The last block of a 9 x 9 picture has one pixel, so its mean must be taken over the pixels
  // present; dividing by 16 would give 6.
  EXPECT_EQ(grey->fine.back(), 100);

  // A 4 x 4 block of 0 and 1 alternating has mean 0.5: rounded half up.
  printRef half = printOf(makeImage(4, 4, [](int x, int) -> Pixel {
    const uint8_t v = x % 2;
    return {v, v, v, 255};
  }));
  EXPECT_EQ(half->fine[0], 1);
  EXPECT_FLOAT_EQ(half->luma[0], 0.5f);
}

TEST(ImagePrint, Differences) {
  // 48 and 49 pixels both round to a grid of 2, so a and other have equal coarse cells and differ
  // in size alone. That, like a null print, must give infinity or 256, one above the largest byte
  // difference, so that no limit on a byte difference can accept it.
  printRef a = flatPrint(48, 48, 100, 100), b = flatPrint(48, 48, 112.5f, 90), other = flatPrint(48, 49, 100, 100);
  EXPECT_DOUBLE_EQ(printDiff(a.get(), b.get()), 12.5);
  EXPECT_EQ(fineDiff(a.get(), b.get()), 10);
  EXPECT_TRUE(std::isinf(printDiff(a.get(), other.get())));
  EXPECT_TRUE(std::isinf(printDiff(a.get(), nullptr)));
  EXPECT_EQ(fineDiff(a.get(), other.get()), 256);
  EXPECT_EQ(fineDiff(nullptr, a.get()), 256);
  EXPECT_FALSE(imagePrint(testing::bytesOf("not an image")));
}

TEST(EchoLog, ReencodedPictureIsAnEchoTheSameBytesAreNot) {
  base::FakeClock clock;
  echoLog log(clock);
  const Image img = picture(200, 120);
  const base::Bytes png = testing::pngOf(img), jpeg = testing::jpegOf(img, 85);
  log.add({imagePrint(png)}, {digestOf(1)});
  EXPECT_TRUE(log.isEcho(imagePrint(jpeg), digestOf(2))) << "copied back as JPEG";
  EXPECT_FALSE(log.isEcho(imagePrint(png), digestOf(1))) << "same bytes: the digest is recorded";
  EXPECT_FALSE(log.isEcho(imagePrint(testing::pngOf(picture(200, 121))), digestOf(3))) << "other size";
  EXPECT_FALSE(log.isEcho(imagePrint(testing::pngOf(picture(200, 120, 60))), digestOf(4))) << "another picture";
  EXPECT_FALSE(log.isEcho(nullptr, digestOf(5))) << "undecodable";
}

// A picture coming back to the device that sent it is the loop; on the receiving side a
// picture received before (its re-copy from the sender) is not.
TEST(EchoLog, OnTheReceivingSideOnlyPicturesThisDeviceSentCount) {
  const Image img = picture(200, 120);
  const printRef png = imagePrint(testing::pngOf(img)), jpeg = imagePrint(testing::jpegOf(img, 85));
  const printRef coarseNear = flatPrint(48, 48, 110, 130), probe = flatPrint(48, 48, 100, 100);
  struct Case {
    const char* name;
    echoWay recorded, tested;
    bool want;
  } cases[] = {
      {"sent, comes back", echoWay::sent, echoWay::received, true},
      {"sent, copied back here", echoWay::sent, echoWay::sent, true},
      {"received, copied back here", echoWay::received, echoWay::sent, true},
      {"received, received again", echoWay::received, echoWay::received, false},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    echoLog log(clock);
    log.add({jpeg}, {digestOf(1)}, c.recorded);
    EXPECT_EQ(log.isEcho(png, digestOf(2), c.tested), c.want) << c.name;
    // The jpeg record is 200 x 120 and cannot match the 48 x 48 probe, so the answer rests on the
    // two near records and on their way.
    log.add({coarseNear}, {digestOf(3)}, c.recorded);
    log.add({coarseNear}, {digestOf(4)}, c.recorded);
    EXPECT_EQ(log.isEcho(probe, digestOf(5), c.tested), c.want) << c.name << ", two near records";
  }
}

TEST(EchoLog, NearRecordsAndAges) {
  // Coarse difference 10 (near), fine difference 30 (not the same picture).
  const printRef probe = flatPrint(48, 48, 100, 100);
  auto near = [] { return flatPrint(48, 48, 110, 130); };
  struct Case {
    const char* name;
    std::vector<int> ages;  // seconds before the test, oldest first
    bool want;
  } cases[] = {
      {"one near record", {5}, false},
      {"two near records", {10, 5}, true},
      {"two near, one older than 30 s", {31, 5}, false},
      {"two near at exactly 30 s", {30, 30}, true},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    echoLog log(clock);
    int last = c.ages.front();
    for (int age : c.ages) {
      // Moves the clock by the gap between neighbouring ages. For {31, 5} it moves 0, then 26,
      // then 5 after the loop, which leaves the records 31 and 5 seconds old.
      clock.Advance(base::seconds(last - age));
      last = age;
      log.add({near()}, {digestOf(9)});
    }
    clock.Advance(base::seconds(last));
    EXPECT_EQ(log.isEcho(probe, digestOf(1)), c.want) << c.name;
  }

  base::FakeClock clock;
  echoLog log(clock);
  // Without the skip these two adds would supply the two near records an echo needs. The first
  // holds digest 2 in second place, so the whole digest list has to be searched.
  log.add({near(), near()}, {digestOf(1), digestOf(2)});
  log.add({near()}, {digestOf(2)});
  EXPECT_FALSE(log.isEcho(probe, digestOf(2))) << "records holding the digest are skipped";
}

TEST(EchoLog, RecordsLeaveAfterSixtySecondsOrWhenASeventeenthComes) {
  const printRef p = flatPrint(48, 48, 100, 100);
  {
    base::FakeClock clock;
    echoLog log(clock);
    log.add({p}, {digestOf(1)});
    clock.Advance(base::seconds(60));
    EXPECT_TRUE(log.isEcho(p, digestOf(2)));
    clock.Advance(base::seconds(1));
    EXPECT_FALSE(log.isEcho(p, digestOf(2)));
  }
  // With 15 more the log holds 16 records and p is still among them; one more pushes it out. The
  // others are 10 pixels high, so they cannot match p themselves.
  for (int others : {15, 16}) {
    base::FakeClock clock;
    echoLog log(clock);
    log.add({p}, {digestOf(1)});
    for (int i = 0; i < others; ++i) log.add({flatPrint(10 + i, 10, 0, 0)}, {digestOf(3)});
    EXPECT_EQ(log.isEcho(p, digestOf(2)), others == 15) << others << " later records";
  }
  base::FakeClock clock;
  echoLog log(clock);
  log.add({nullptr}, {digestOf(1)});
  log.add({}, {digestOf(1)});
  // The null comes before p in the list, so the search must step over it to reach the usable
  // print.
  for (int i = 0; i < 16; ++i) log.add({nullptr, p}, {digestOf(1)});
  EXPECT_TRUE(log.isEcho(flatPrint(48, 48, 100, 110), digestOf(2)));
}

TEST(RemoteTools, MatchProcessNames) {
  // In these rows a tool name may be followed by a space or an underscore, but not by another
  // letter; case, outer blanks and one closing .exe do not count.
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"todesk_service.exe"}, "ToDesk"},
      {{"SunloginClient.exe"}, "向日葵"},
      {{"TeamViewer.exe"}, "TeamViewer"},
      {{"rustdesk"}, "RustDesk"},
      {{"anydeskx.exe"}, ""},
      {{"  AnyDesk.EXE "}, "AnyDesk"},
      {{"ToDesk helper"}, "ToDesk"},
      {{"todesk.exe.bak"}, ""},
      {{"rustdesk", "ToDesk.exe"}, "ToDesk"},  // the table's order decides
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(matchTandrilApp(c.names), c.want) << (c.names.empty() ? "" : c.names[0]);

  platform::FakeProcessList procs;
  procs.Set({{1, "bash", "/bin/bash", 1}, {2, "ToDesk.exe", "", 1}, {3, "", "", 1}});
  EXPECT_EQ(processNames(procs), (std::vector<std::string>{"bash", "ToDesk.exe"}));
  EXPECT_EQ(runningTandrilApp(procs), "ToDesk");
  procs.Fail(base::Error("no list"));
  EXPECT_TRUE(processNames(procs).empty());
}

TEST(RemoteTools, FirstEchoWarnsNamingTheToolLaterOnesOnlyLog) {
  std::atomic<bool> warned{false};
  int looked = 0;
  auto todesk = [&] {
    ++looked;
    return std::string("ToDesk");
  };
  echoNotice first = imageEchoNotice(warned, true, todesk);
  EXPECT_TRUE(first.warn);
  const std::string text = first.says();
  EXPECT_EQ(text, Tf("engine.imgecho.app", "ToDesk", "ToDesk"));
  size_t named = 0;
  for (size_t at = text.find("ToDesk"); at != std::string::npos; at = text.find("ToDesk", at + 1)) ++named;
  EXPECT_EQ(named, 2u) << text;
  EXPECT_TRUE(warned.load());
  echoNotice recv = imageEchoNotice(warned, true, todesk);
  echoNotice send = imageEchoNotice(warned, false, todesk);
  EXPECT_FALSE(recv.warn);
  EXPECT_EQ(recv.says(), T("engine.imgecho.recv"));
  EXPECT_EQ(send.says(), T("engine.imgecho.send"));
  EXPECT_EQ(looked, 1) << "the process list is read once";

  std::atomic<bool> fresh{false};
  // An empty name means that no tool was found and selects the general text.
  echoNotice other = imageEchoNotice(fresh, false, [] { return std::string(); });
  EXPECT_TRUE(other.warn);
  EXPECT_EQ(other.says(), T("engine.imgecho.other"));
}

}  // namespace
}  // namespace tandril
