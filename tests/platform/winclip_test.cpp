/*
 * Tests the in-process clipboard and the code built on it: setting and reading bytes, opening with
 * retries, UTF-16 text blocks, X11 reply parsing and the portable image and text writer. Most
 * tests use two handles on one SharedClipboard as two programs, and look into the shared object
 * for formats, live blocks and open calls. Writing follows a fixed order of open, empty, set and
 * close. Failure switches and a fake clock bring on errors and waits without a real desktop.
 */
#include "platform/winclip.h"

#include <gtest/gtest.h>

#include "platform/winclip_x11.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

using base::Bytes;
using namespace std::literals;

// Takes a string_view, so zeros inside the text survive when the literal ends in sv; a plain
// literal would stop at the first one.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct SharedClip : ::testing::Test {
  // Must stay the first member: the two handles below are made from it, in order of declaration.
  std::shared_ptr<SharedClipboard> shared = SharedClipboard::Create();
  std::unique_ptr<WinClipboard> us = shared->Handle();
  std::unique_ptr<WinClipboard> other = shared->Handle();
};

// One owner at a time: another program (or another thread of ours) finds it busy and
// cannot read or write; closing hands it on; a program that goes away gives it up.
TEST_F(SharedClip, OneOwnerAtATime) {
  ASSERT_TRUE(other->OpenClipboard());
  EXPECT_TRUE(other->OpenClipboard()) << "the owner may open again";
  EXPECT_FALSE(us->OpenClipboard());
  EXPECT_FALSE(us->EmptyClipboard());
  EXPECT_FALSE(us->CloseClipboard());
  ASSERT_TRUE(other->EmptyClipboard());
  // Four bytes: h as one UTF-16 unit, then the closing zero unit.
  ASSERT_FALSE(SetClipboardBytes(*other, CF_UNICODETEXT, B("h\0\0\0"sv)));
  EXPECT_EQ(us->GetClipboardData(CF_UNICODETEXT), 0u);
  EXPECT_TRUE(us->IsClipboardFormatAvailable(CF_UNICODETEXT)) << "works without opening";

  // Starts as true, so the check passes only if the thread really stored a refusal.
  bool otherThread = true;
  std::thread([&] { otherThread = other->OpenClipboard(); }).join();
  EXPECT_FALSE(otherThread) << "the open belongs to the thread that opened it";

  ASSERT_TRUE(other->CloseClipboard());
  ASSERT_TRUE(us->OpenClipboard());
  EXPECT_EQ(GetClipboardBytes(*us, CF_UNICODETEXT), B("h\0\0\0"sv));
  EXPECT_TRUE(GetClipboardBytes(*us, CF_DIB).empty());
  us.reset();  // ends without closing
  EXPECT_TRUE(other->OpenClipboard());
}

TEST_F(SharedClip, SequenceMovesOnEveryChangeOnly) {
  const uint32_t s0 = us->GetClipboardSequenceNumber();
  ASSERT_TRUE(other->OpenClipboard());
  EXPECT_EQ(other->GetClipboardSequenceNumber(), s0) << "opening is no change";
  ASSERT_TRUE(other->EmptyClipboard());
  const uint32_t s1 = us->GetClipboardSequenceNumber();
  EXPECT_NE(s1, s0);
  ASSERT_FALSE(SetClipboardBytes(*other, CF_DIB, B("x")));
  const uint32_t s2 = us->GetClipboardSequenceNumber();
  EXPECT_NE(s2, s1);
  // Read only for its possible effect on the number; the bytes do not matter.
  GetClipboardBytes(*other, CF_DIB);
  other->CloseClipboard();
  EXPECT_EQ(us->GetClipboardSequenceNumber(), s2) << "reading and closing are no change";
}

TEST_F(SharedClip, RegisteredFormats) {
  const ClipFormat png = us->RegisterClipboardFormatW(u"PNG");
  const ClipFormat jpeg = us->RegisterClipboardFormatW(u"image/jpeg");
  EXPECT_GE(png, kFirstRegisteredFormat);
  EXPECT_NE(png, jpeg);
  EXPECT_EQ(other->RegisterClipboardFormatW(u"png"), png) << "names match without regard to case";
  // The name keeps the spelling of the first registration, not the later "png".
  EXPECT_EQ(shared->FormatName(png), "PNG");
  EXPECT_EQ(us->RegisterClipboardFormatW(u""), 0u);
  shared->FailRegister(true);
  EXPECT_EQ(us->RegisterClipboardFormatW(u"GIF"), 0u);
}

// Blocks set on the clipboard belong to it: replacing a format or emptying frees them,
// and the owner cannot free them.
TEST_F(SharedClip, DataBlocksBelongToTheClipboard) {
  ASSERT_TRUE(us->OpenClipboard());
  ASSERT_TRUE(us->EmptyClipboard());
  ASSERT_FALSE(SetClipboardBytes(*us, CF_DIB, B("one")));
  ASSERT_FALSE(SetClipboardBytes(*us, CF_HDROP, B("files")));
  ASSERT_FALSE(SetClipboardBytes(*us, CF_DIB, B("two")));
  // Setting CF_DIB again moves it behind CF_HDROP. Three blocks were set and the replaced "one"
  // was freed, which leaves the two counted below.
  EXPECT_EQ(shared->Formats(), (std::vector<ClipFormat>{CF_HDROP, CF_DIB}));
  EXPECT_EQ(shared->Data(CF_DIB), B("two"));
  EXPECT_EQ(shared->LiveBlocks(), 2u);
  const GlobalHandle h = us->GetClipboardData(CF_DIB);
  // GlobalFree returns the handle itself when it fails and 0 when it succeeds.
  EXPECT_EQ(us->GlobalFree(h), h);
  ASSERT_TRUE(us->EmptyClipboard());
  EXPECT_EQ(shared->LiveBlocks(), 0u);
  EXPECT_FALSE(us->IsClipboardFormatAvailable(CF_DIB));
  us->CloseClipboard();
}

TEST_F(SharedClip, SetBytesFailuresFreeTheBlock) {
  ASSERT_TRUE(us->OpenClipboard());
  // Each row switches on one failure, at a later step than the row before. The 13 in the last text
  // is the number of CF_UNICODETEXT.
  struct Case {
    const char* name;
    std::function<void(bool)> fail;
    std::string want;
  } cases[] = {
      {"alloc", [&](bool on) { shared->FailAlloc(on); }, "GlobalAlloc failed"},
      {"lock", [&](bool on) { shared->FailLock(on); }, "GlobalLock failed"},
      {"set", [&](bool on) { shared->FailSetData(CF_UNICODETEXT, on); }, "SetClipboardData(13) failed"},
  };
  for (const auto& c : cases) {
    c.fail(true);
    EXPECT_EQ(SetClipboardBytes(*us, CF_UNICODETEXT, B("ab")).Text(), c.want) << c.name;
    // For lock and set the block already exists when the step fails, so SetClipboardBytes has to
    // free it itself.
    EXPECT_EQ(shared->LiveBlocks(), 0u) << c.name;
    c.fail(false);
  }
  // With the switches off again the same call succeeds, so the failures above came from the
  // switches.
  EXPECT_FALSE(SetClipboardBytes(*us, CF_UNICODETEXT, B("ab")));
  us->CloseClipboard();
}

// Eight tries 15 ms apart, all spent when the other program keeps it; the first success
// ends the retries.
TEST_F(SharedClip, OpenRetriesOnTheClock) {
  base::FakeClock clock;
  ASSERT_TRUE(other->OpenClipboard());
  // -1 means still running, 0 that every try failed, 1 that the clipboard was opened.
  std::atomic<int> result{-1};
  std::thread t([&] { result = OpenClipboardRetry(*us, clock, 8, std::chrono::milliseconds(15)); });
  ASSERT_TRUE(clock.AdvanceUntil([&] { return result >= 0; }, std::chrono::milliseconds(15),
                                 std::chrono::seconds(30)));
  t.join();
  EXPECT_EQ(result, 0);
  // One open by other above, then the eight tries.
  EXPECT_EQ(shared->OpenCalls(), 1 + 8);
  EXPECT_EQ(clock.Pending(), 0u);

  result = -1;
  std::thread t2([&] { result = OpenClipboardRetry(*us, clock, 8, std::chrono::milliseconds(15)); });
  // Waits until the retry thread sleeps on the clock, which means its first try has failed.
  // Without this, other might be gone before that try and the count below would be one short.
  ASSERT_TRUE(clock.BlockUntil(1));
  // The handle ends on a thread that did not open the clipboard, and must give it up all the same.
  std::thread([&] { other.reset(); }).join();
  ASSERT_TRUE(clock.AdvanceUntil([&] { return result >= 0; }, std::chrono::milliseconds(15),
                                 std::chrono::seconds(30)));
  t2.join();
  EXPECT_EQ(result, 1);
  // Nine calls from before, one failed try and the one that succeeds.
  EXPECT_EQ(shared->OpenCalls(), 9 + 2);
}

TEST(UnicodeTextBlock, LittleEndianWithClosingZero) {
  // U+4E2D is stored as 2D 4E. Below, the invalid byte FF becomes U+FFFD, U+1F600 becomes the
  // surrogate pair D83D DE00, and empty text is just the closing zero.
  EXPECT_EQ(UnicodeTextBlock(base::AsBytes("a\xE4\xB8\xAD")), (Bytes{'a', 0, 0x2D, 0x4E, 0, 0}));
  EXPECT_EQ(UnicodeTextBlock(base::AsBytes("\xFF")), (Bytes{0xFD, 0xFF, 0, 0}));
  EXPECT_EQ(UnicodeTextBlock(base::AsBytes("\xF0\x9F\x98\x80")), (Bytes{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(UnicodeTextBlock({}), (Bytes{0, 0}));
}

#ifndef _WIN32
// A TARGETS reply is its whole 32-bit items or nothing (an empty one included); an INCR
// chunk that does not fit leaves what was read as it was. (The X11 back end is not built
// for Windows.)
TEST(X11Replies, TargetsAndIncrChunks) {
  const Bytes two = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(TargetAtoms(32, two), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(TargetAtoms(32, {}).empty());
  // Six bytes are one and a half items: the result is nothing, not the first item alone.
  EXPECT_TRUE(TargetAtoms(32, std::span(two).first(6)).empty());
  EXPECT_TRUE(TargetAtoms(8, two).empty());
  EXPECT_EQ(IncrAnnounced(two), 1u);
  // Three bytes are too few for a 32-bit number and give 0.
  EXPECT_EQ(IncrAnnounced(std::span(two).first(3)), 0u);

  Bytes got;
  EXPECT_TRUE(AddIncrChunk(got, B("abc"), 5));
  // With a limit of 5, 3 + 3 = 6 is too much and got stays "abc"; the later 3 + 2 = 5 just fits.
  EXPECT_FALSE(AddIncrChunk(got, B("def"), 5));
  EXPECT_EQ(got, B("abc"));
  EXPECT_TRUE(AddIncrChunk(got, B("de"), 5));
  EXPECT_EQ(got, B("abcde"));
}
#endif

// The portable layer replaces the content with one format and closes again.
TEST(PortableClipboard, WritesImageOrText) {
  auto shared = SharedClipboard::Create();
  auto h = shared->Handle();
  base::FakeClock clock;
  WinPortableClipboard p(*h, clock);
  EXPECT_TRUE(p.WriteImage(B("png")).Text().size() > 0) << "needs Init";
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.WriteImage(B("\x89PNG")));
  // Registering the name again returns the number Init obtained, which lets the test find the
  // format.
  const ClipFormat png = h->RegisterClipboardFormatW(u"PNG");
  EXPECT_EQ(shared->Formats(), std::vector<ClipFormat>{png});
  EXPECT_EQ(shared->Data(png), B("\x89PNG"));
  ASSERT_FALSE(p.WriteText(B("hi")));
  // The image format is gone, so the text write emptied the clipboard first.
  EXPECT_EQ(shared->Formats(), std::vector<ClipFormat>{CF_UNICODETEXT});
  EXPECT_EQ(shared->Data(CF_UNICODETEXT), (Bytes{'h', 0, 'i', 0, 0, 0}));
  EXPECT_TRUE(shared->Handle()->OpenClipboard()) << "closed after the write";

  auto shared2 = SharedClipboard::Create();
  auto h2 = shared2->Handle();
  shared2->FailRegister(true);
  WinPortableClipboard p2(*h2, clock);
  // Init returns an error value: true means that the refused format registration was reported.
  EXPECT_TRUE(p2.Init());
}

}  // namespace
}  // namespace platform
