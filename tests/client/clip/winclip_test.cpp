/*
 * Drives the Win32 clipboard back end against an in-process shared clipboard, where one handle
 * plays our program and another plays a different program. Most tests put formats on as the other
 * program, call Poll and compare what it picked, or write through the back end and inspect the raw
 * blocks left on the shared clipboard. Init sets the baseline that Poll measures changes from, so
 * content meant to be reported must be put on after it. Retries wait on a fake clock, which a test
 * has to advance while the call is blocked. The EncodeDIB tests need no clipboard and fix the
 * bitmap layouts byte by byte.
 */
#include "client/clip/winclip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/pathutf8.h"
#include "client/media/dib.h"
#include "tests/client/clip/clip_fixture.h"

namespace tandril::cliptest {
namespace {
using platform::CF_DIB;
using platform::CF_DIBV5;
using platform::CF_HDROP;
using platform::CF_UNICODETEXT;
namespace fs = std::filesystem;

// Writes append these after the content in this order, and the expected format lists below depend
// on it. Each value is four zero bytes.
const std::vector<clipMark> kMarks = {
    {"ExcludeClipboardContentFromMonitorProcessing", Bytes(4, 0)},
    {"CanIncludeInClipboardHistory", Bytes(4, 0)},
    {"CanUploadToCloudClipboard", Bytes(4, 0)},
};

// The bases are constructed before be, so the handle and clock it is bound to exist by then.
struct WinClip : ::testing::Test, ClipWorld, FileFolder {
  nativeBackend be{*ours, clock};

  WinClip() : FileFolder("winclip") {}
  void SetUp() override { be.Init(); }
};

// Ids are handed out in registration order: PNG gets the first registered id and the exclude
// marker, at index 9, gets that id plus 9.
TEST_F(WinClip, RegistersTheTenFormatsInOrder) {
  const char* names[] = {"PNG", "image/png", "JFIF", "JPEG", "image/jpeg", "GIF", "image/gif", "image/webp",
                         "Preferred DropEffect", "ExcludeClipboardContentFromMonitorProcessing"};
  // A new clipboard is needed because the fixture's back end has already been set up on the other
  // one, so numbering there no longer starts at the beginning. Init is not called on fresh: the
  // ids must be ready after construction.
  auto shared2 = platform::SharedClipboard::Create();
  auto h = shared2->Handle();
  nativeBackend fresh(*h, clock);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(fresh.formats()[i], platform::kFirstRegisteredFormat + i) << names[i];
    EXPECT_EQ(shared2->FormatName(fresh.formats()[i]), names[i]);
  }
}

// What was there when watching started is never reported; each change is reported once.
TEST_F(WinClip, PollReportsEachChangeOnce) {
  put({{CF_UNICODETEXT, utf16z(u"before")}});
  // SetUp ran Init before this text was put on, so without a second Init the next poll would
  // report it.
  be.Init();
  EXPECT_FALSE(be.Poll().changed);

  put({{CF_UNICODETEXT, utf16z(u"héllo 中")}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Text, "héllo 中");
  EXPECT_TRUE(r.clip.Types.empty());
  EXPECT_FALSE(be.Poll().changed);

  // An empty clipboard is a change with nothing in it.
  put({});
  r = be.Poll();
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.clip.Text.empty() && r.clip.Paths.empty() && !r.clip.Image);
}

TEST_F(WinClip, TextIsReadUpToItsFirstZeroUnit) {
  // In the surrogate case the units are D800 and 0078: the lone surrogate becomes the three bytes
  // of U+FFFD and the x after it survives. A single byte holds no whole unit, so the text is
  // empty.
  struct Case {
    Bytes data;
    std::string want;
  } cases[] = {
      {{'a', 0, 'b', 0, 0, 0, 'c', 0}, "ab"},
      {{'a', 0, 'b'}, "a"},                    // odd last byte ignored
      {{0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},  // unpaired surrogate
      {{0, 0, 'a', 0}, ""},
      {{'a'}, ""},
  };
  for (const auto& c : cases) {
    put({{CF_UNICODETEXT, c.data}});
    PollResult r = be.Poll();
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.clip.Text, c.want) << base::ToHex(c.data);
  }
}

// A file list wins over everything else as long as one of its paths exists.
TEST_F(WinClip, FileListBeforeImageWhenAPathExists) {
  const std::string real = touch("报告 é.txt");
  const Bytes img = png(gradient(8, 8));
  const ClipFormat fPNG = reg(u"PNG");

  // The path that does not exist is dropped from the result, but one existing path is enough for
  // the list to win over the image.
  put({{CF_HDROP, *hdropBlock({base::PathToUTF8(dir) + "/gone", real})}, {fPNG, img}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, std::vector<std::string>{real});
  EXPECT_FALSE(r.clip.Image);

  // With no existing path the list counts as absent and the choice moves on to the image. Only one
  // kind of content is reported, so the text beside it stays out.
  put({{CF_HDROP, *hdropBlock({base::PathToUTF8(dir) + "/gone"})}, {fPNG, img}, {CF_UNICODETEXT, utf16z(u"t")}});
  r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_TRUE(r.clip.Paths.empty());
  ASSERT_TRUE(r.clip.Image);
  EXPECT_EQ(*r.clip.Image, img);
  EXPECT_EQ(r.clip.Format, "png");
  EXPECT_TRUE(r.clip.Text.empty());
}

// Our own file list: the block byte for byte, the drop effect, the marks; not reported by
// the next poll; the same block copied by another program reads back the same names.
TEST_F(WinClip, FileListRoundTrip) {
  const std::vector<std::string> paths = {touch("a.txt"), touch("фото 🙂.png"), touch("文件夹")};
  ASSERT_FALSE(be.WriteFiles(paths, kMarks));

  // The header is 20 bytes. Its first field is the offset of the names, also 20, and the 1 at byte
  // 16 says the names are UTF-16.
  Bytes want = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  for (const auto& p : paths) {
    Bytes u = utf16z(base::PathFromUTF8(p).u16string());
    want.insert(want.end(), u.begin(), u.end());
  }
  // Each name already carries its own zero unit; this extra one ends the list.
  want.push_back(0), want.push_back(0);
  EXPECT_EQ(shared->Data(CF_HDROP), want);
  // Predefined formats have no registered name and appear by number, 15 being CF_HDROP.
  EXPECT_EQ(formatNames(), (std::vector<std::string>{"15", "Preferred DropEffect",
                                                     "ExcludeClipboardContentFromMonitorProcessing",
                                                     "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"}));
  EXPECT_EQ(shared->Data(reg(u"Preferred DropEffect")), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(shared->Data(reg(u"CanUploadToCloudClipboard")), Bytes(4, 0));
  EXPECT_FALSE(be.Poll().changed);

  put({{CF_HDROP, want}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, paths);

  // An empty list is still a valid block: 20 header bytes plus the one zero unit that ends the
  // list.
  EXPECT_EQ(hdropBlock({})->size(), 22u);
  EXPECT_EQ(hdropNames(*hdropBlock({})), std::vector<std::string>{});
}

TEST_F(WinClip, FileListBlocksFromOutside) {
  // Builds a block with a correct 20-byte header; wide goes to byte 16 and selects UTF-16 or
  // single-byte names.
  auto block = [](uint32_t wide, Bytes list) {
    Bytes b = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(wide), 0, 0, 0};
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  // With wide at 0 the bytes split at single zeros: a, then bc, then the empty name that ends the
  // list.
  EXPECT_EQ(hdropNames(block(0, {'a', 0, 'b', 'c', 0, 0})), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(hdropNames(block(1, {'a', 0, 0, 0, 'b', 0})), (std::vector<std::string>{"a"})) << "cut-off name";
  // The name is followed by only half a zero unit, so it counts as unterminated and is dropped.
  EXPECT_EQ(hdropNames(block(1, {'a', 0, 0})), (std::vector<std::string>{}));
  Bytes badOffset = block(1, {'a', 0, 0, 0, 0, 0});
  // The block is 26 bytes long, so an offset of 200 points past its end and must give no names,
  // not a read out of bounds.
  badOffset[0] = 200;
  EXPECT_TRUE(hdropNames(badOffset).empty());
  // One byte short of a full header.
  EXPECT_TRUE(hdropNames(Bytes(19, 0)).empty());

  // A NUL in a path fails before the clipboard is opened.
  const int opens = shared->OpenCalls();
  // The explicit length keeps the NUL inside the string; built from the literal alone it would be
  // just "a".
  EXPECT_EQ(be.WriteFiles({std::string("a\0b", 3)}, {}).Text(), "invalid argument");
  EXPECT_EQ(shared->OpenCalls(), opens);
}

// The choice among encoded images and bitmaps.
TEST_F(WinClip, BestImageOnTheClipboard) {
  const Image pic = gradient(40, 30);
  const Bytes p = png(pic), j = jpeg(pic);
  const Bytes dib = encodeDIB(solid(2, 1, 255, 0, 0))->dib;
  const ClipFormat fPNG = reg(u"PNG"), fImagePNG = reg(u"image/png"), fJFIF = reg(u"JFIF");
  const ClipFormat fGIF = reg(u"GIF");
  // Keeps the 40-byte header and drops the 8 pixel bytes, so that the JPEG stream can follow the
  // header directly. With the size field at 0 the reader has to take the data up to the end of the
  // block, and the result must equal j exactly.
  Bytes embedded = Bytes(dib.begin(), dib.begin() + 40);
  embedded[16] = 4;  // BI_JPEG
  embedded[20] = 0;  // image size not given
  embedded.insert(embedded.end(), j.begin(), j.end());
  Bytes broken = dib;
  // The width is 2, held in the low byte with the others already zero, so clearing this byte makes
  // it 0.
  broken[4] = 0;  // width 0

  struct Case {
    const char* name;
    std::vector<std::pair<ClipFormat, Bytes>> formats;
    std::string format;
    std::optional<Bytes> data;  // none: a PNG of the 2 x 1 red bitmap
  } cases[] = {
      {"png beside a bitmap", {{fPNG, p}, {CF_DIB, dib}}, "png", p},
      {"PNG holding JPEG, JFIF supplies it", {{fPNG, j}, {fJFIF, j}}, "jpeg", j},
      {"first of PNG and image/png", {{fPNG, p}, {fImagePNG, png(solid(3, 3, 0, 0, 9))}}, "png", p},
      {"PNG holding junk, image/png real", {{fPNG, Bytes{1, 2, 3}}, {fImagePNG, p}}, "png", p},
      {"gif wins", {{fPNG, p}, {fGIF, gif1x1()}}, "gif", gif1x1()},
      {"bitmap only", {{CF_DIB, dib}}, "png", std::nullopt},
      {"broken DIBV5, good DIB", {{CF_DIBV5, broken}, {CF_DIB, dib}}, "png", std::nullopt},
      {"embedded JPEG", {{CF_DIB, embedded}}, "jpeg", j},
  };
  for (const auto& c : cases) {
    put(c.formats);
    PollResult r = be.Poll();
    ASSERT_TRUE(r.changed) << c.name;
    ASSERT_TRUE(r.clip.Image) << c.name;
    EXPECT_EQ(r.clip.Format, c.format) << c.name;
    // Encoded images must pass through unchanged, so bytes are compared. A bitmap is re-encoded as
    // PNG, where only the pixels are fixed.
    if (c.data) {
      EXPECT_EQ(*r.clip.Image, *c.data) << c.name;
    } else {
      DecodedImage d = decodeImage(*r.clip.Image);
      ASSERT_FALSE(d.err) << c.name;
      EXPECT_EQ(d.format, "png");
      EXPECT_EQ(d.image.pix, solid(2, 1, 255, 0, 0).pix) << c.name;
    }
    // ReadImage looks at the current content whether or not it changed, so it still answers after
    // Poll has consumed the change.
    PickedImage read = be.ReadImage();
    // c.name is a char pointer; wrapping one side in std::string compares the characters and not
    // the addresses.
    if (c.name == std::string("bitmap only") || c.name == std::string("broken DIBV5, good DIB") ||
        c.name == std::string("embedded JPEG"))
      EXPECT_FALSE(read.data) << c.name << ": ReadImage takes only encoded images";
    else
      EXPECT_EQ(read.format, c.format) << c.name;
  }
}

// The bitmap layouts, byte for byte.
TEST(EncodeDIB, TwoByOneRed) {
  auto blocks = encodeDIB(solid(2, 1, 255, 0, 0));
  ASSERT_TRUE(blocks);
  // Width 2, height 1, 32 bits per pixel, and an image size of 2 x 1 x 4 = 8 bytes.
  const Bytes header = {40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0,
                        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Pixels are stored blue, green, red, alpha, so opaque red is 0, 0, FF, FF.
  const Bytes pixels = {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
  Bytes want = header;
  want.insert(want.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(blocks->dib, want);
  ASSERT_EQ(blocks->dib.size(), 48u);

  // Starting from zeros also checks that header bytes outside the two ranges copied below stay
  // zero. The pixels follow at offset 124, giving 124 + 8 = 132 bytes.
  Bytes v5(124, 0);
  const Bytes first = {124, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0, 3, 0, 0, 0, 8, 0, 0, 0};
  std::copy(first.begin(), first.end(), v5.begin());
  const Bytes masks = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0x42, 0x47, 0x52, 0x73};
  std::copy(masks.begin(), masks.end(), v5.begin() + 40);
  v5.insert(v5.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(blocks->dibv5, v5);
  ASSERT_EQ(blocks->dibv5.size(), 132u);
}

TEST(EncodeDIB, RowsBottomUpAndStraightAlpha) {
  Image img(1, 2);
  const uint8_t top[4] = {10, 20, 30, 128}, bottom[4] = {1, 2, 3, 0};
  std::copy(top, top + 4, img.at(0, 0));
  std::copy(bottom, bottom + 4, img.at(0, 1));
  auto blocks = encodeDIB(img);
  ASSERT_TRUE(blocks);
  // The bottom row comes first. The top pixel keeps 30, 20, 10 beside alpha 128; premultiplied,
  // its 10 would have become about 5. The bottom pixel keeps its colour even at alpha 0.
  EXPECT_EQ(Bytes(blocks->dib.begin() + 40, blocks->dib.end()), (Bytes{3, 2, 1, 0, 30, 20, 10, 128}));
  // Our reader gives the same picture back.
  auto back = decodeDIB(blocks->dibv5);
  ASSERT_TRUE(back && back->image);
  EXPECT_EQ(back->image->pix, img.pix);

  EXPECT_FALSE(encodeDIB(Image(0, 5)));
  EXPECT_FALSE(encodeDIB(Image(32768, 1)));
}

// A received image goes on in its own encoding, as PNG, DIBV5 and DIB, then the marks.
TEST_F(WinClip, ImageWriteRepresentations) {
  const Image pic = gradient(16, 12);
  const Bytes j = jpeg(pic), p = png(pic), b = bmp(pic), g = gif1x1();
  const std::string marks[] = {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                               "CanUploadToCloudClipboard"};
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.end(), std::begin(marks), std::end(marks));
    return v;
  };
  // payloads counts the encoded images put on: the original plus a PNG for JPEG and GIF, one for
  // PNG, and only the converted PNG for BMP. "17" is CF_DIBV5 and "8" is CF_DIB.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> formats;
    size_t payloads;
  } cases[] = {
      {"jpeg", j, with({"JFIF", "PNG", "17", "8"}), 2},
      {"png", p, with({"PNG", "17", "8"}), 1},
      {"gif", g, with({"GIF", "PNG", "17", "8"}), 2},
      {"bmp", b, with({"PNG", "17", "8"}), 1},
  };
  for (const auto& c : cases) {
    put({{CF_UNICODETEXT, utf16z(u"old")}});
    // Consumes the change made by put, so that the later poll can only be answering for
    // WriteImage.
    EXPECT_TRUE(be.Poll().changed);
    ImageWrite w = be.WriteImage(c.data, kMarks);
    ASSERT_TRUE(w.ok) << c.name;
    EXPECT_EQ(formatNames(), c.formats) << c.name;
    ASSERT_EQ(w.payloads.size(), c.payloads) << c.name;
    if (c.name != std::string("bmp")) {
      EXPECT_EQ(w.payloads[0], c.data) << c.name;
    }
    // The PNG is the last payload in each of these cases, whether converted or original.
    EXPECT_EQ(*shared->Data(reg(u"PNG")), w.payloads.back()) << c.name;
    EXPECT_FALSE(be.Poll().changed) << c.name << ": our own write is not reported";
  }
  // The bitmap on the clipboard comes from the last loop pass, so the bmp case has to stay last in
  // the table.
  EXPECT_EQ(*shared->Data(CF_DIB), encodeDIB(decodeImage(b).image)->dib);

  // The very same content written by another program is reported.
  put({{reg(u"PNG"), p}});
  EXPECT_TRUE(be.Poll().changed);
}

TEST_F(WinClip, ImageWriteRefusals) {
  put({{CF_UNICODETEXT, utf16z(u"keep")}});
  be.Poll();
  // This is a valid PNG, but encodeDIB refuses a width of 32768, and one missing representation
  // refuses the whole write.
  const Bytes wide = png(Image(32768, 1));
  for (const Bytes& bad : {Bytes{1, 2, 3}, wide, Bytes{}}) {
    ImageWrite w = be.WriteImage(bad, kMarks);
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.payloads.empty());
    // "13" is CF_UNICODETEXT, the text put on first. The image has to be checked before the
    // clipboard is emptied.
    EXPECT_EQ(formatNames(), std::vector<std::string>{"13"}) << "clipboard untouched";
  }
}

TEST_F(WinClip, TextWrite) {
  // The byte FF is not valid UTF-8 and becomes U+FFFD; the three bytes after it are one character
  // and survive.
  ASSERT_FALSE(be.WriteText(base::AsBytes("a\xFF\xE4\xB8\xAD"), {}));
  EXPECT_EQ(shared->Data(CF_UNICODETEXT), utf16z(u"a\uFFFD中"));
  EXPECT_EQ(formatNames(), std::vector<std::string>{"13"});
  EXPECT_FALSE(be.Poll().changed);

  shared->FailSetData(CF_UNICODETEXT, true);
  EXPECT_EQ(be.WriteText(base::AsBytes("x"), kMarks).Text(), "SetClipboardData(13) failed");
  // A clipboard left open by the failed write would make this open fail and lock other programs
  // out.
  EXPECT_TRUE(other->OpenClipboard()) << "closed after the failure";
  other->CloseClipboard();
}

// A marker that cannot be written is skipped; the content and the other marks stay.
TEST_F(WinClip, FailedMarkKeepsTheContent) {
  shared->FailSetData(reg(u"CanIncludeInClipboardHistory"), true);
  ASSERT_FALSE(be.WriteText(base::AsBytes("hi"), kMarks));
  EXPECT_EQ(formatNames(), (std::vector<std::string>{"13", "ExcludeClipboardContentFromMonitorProcessing",
                                                     "CanUploadToCloudClipboard"}));

  // Unlike a mark, the content itself failing to be set fails the whole write.
  shared->FailSetData(CF_HDROP, true);
  EXPECT_EQ(be.WriteFiles({touch("f")}, kMarks).Text(), "SetClipboardData(15) failed");
}

TEST_F(WinClip, MarkedContentReportsTheMarker) {
  put({{CF_UNICODETEXT, utf16z(u"secret")}, {reg(u"ExcludeClipboardContentFromMonitorProcessing"), Bytes(4, 0)}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Types, std::vector<std::string>{"ExcludeClipboardContentFromMonitorProcessing"});
}

// Another program keeps the clipboard open: eight tries 15 ms apart, then "clipboard
// busy"; the image write is not ok; a poll reads the change once the clipboard is free.
// Another program that empties the clipboard and only then fills it: a poll that saw the
// emptying and waited to open reads the filled clipboard, and that content is reported once.
TEST_F(WinClip, AChangeMadeWhileAPollWaitsIsReportedOnce) {
  ASSERT_TRUE(other->OpenClipboard());
  // Emptying already counts as a change, while the clipboard stays open, so the poll below sees
  // something new but cannot read it yet.
  ASSERT_TRUE(other->EmptyClipboard());
  PollResult first;
  std::atomic<bool> done{false};
  std::thread poll([&] {
    first = be.Poll();
    done = true;
  });
  // Waits until the poll sleeps on the fake clock. Setting the text earlier could let the poll
  // miss the state this test is about.
  ASSERT_TRUE(clock.BlockUntil(1)) << "the poll waits to open";
  ASSERT_FALSE(platform::SetClipboardBytes(*other, CF_UNICODETEXT, utf16z(u"late")));
  ASSERT_TRUE(other->CloseClipboard());
  clock.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(15), std::chrono::seconds(60));
  poll.join();
  // first is written by the poll thread and may be read here only because join has returned.
  ASSERT_TRUE(first.changed);
  EXPECT_EQ(first.clip.Text, "late");
  // The text was set after the poll noticed the emptying, yet it must count as already read.
  EXPECT_FALSE(be.Poll().changed);
}

TEST_F(WinClip, BusyClipboard) {
  put({{CF_UNICODETEXT, utf16z(u"copied")}});
  ASSERT_TRUE(other->OpenClipboard());

  int opens = shared->OpenCalls();
  // The retries sleep on the fake clock, so the call runs under advancing; called directly it
  // would never return.
  EXPECT_EQ(advancing([&] { return be.WriteText(base::AsBytes("x"), {}); }).Text(), "clipboard busy");
  EXPECT_EQ(shared->OpenCalls() - opens, 8);
  EXPECT_EQ(advancing([&] { return be.WriteFiles({touch("f")}, {}); }).Text(), "clipboard busy");
  EXPECT_FALSE(advancing([&] { return be.WriteImage(png(solid(1, 1, 1, 2, 3)), {}); }).ok);

  opens = shared->OpenCalls();
  EXPECT_FALSE(advancing([&] { return be.Poll(); }).changed);
  EXPECT_EQ(shared->OpenCalls() - opens, 8);
  // A poll that could not open must not mark the change as seen, however many times it fails, or
  // the text would be lost.
  EXPECT_FALSE(advancing([&] { return be.Poll(); }).changed);

  ASSERT_TRUE(other->CloseClipboard());
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed) << "the change is read once the clipboard is free";
  EXPECT_EQ(r.clip.Text, "copied");
  EXPECT_FALSE(be.Poll().changed);
}

}  // namespace
}  // namespace tandril::cliptest
