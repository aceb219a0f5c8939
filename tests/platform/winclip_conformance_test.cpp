// One table of clipboard cases with one set of expectations, run on the in-process
// stand-in and, in the Windows build, on the Win32 clipboard itself.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winclip.h"
#include "tests/platform/clip_holder.h"
#ifdef _WIN32
#include "platform/winclip_windows.h"
#endif

namespace platform {
namespace {

using base::Bytes;

// One clipboard implementation to run the table on. Two calls of program() must give two handles
// that see the same clipboard, since the cases write through one and read through the other.
struct Clipboards {
  // Becomes the last part of the test's name, so it must be unique and made of characters gtest
  // accepts there.
  std::string name;
  // A new program on the clipboard.
  std::function<std::unique_ptr<WinClipboard>()> program;
  bool wine = false;  // the system clipboard under Wine
};

// Runs fn as another program would: on a thread of its own.
void asOther(WinClipboard& clip, const std::function<void(WinClipboard&)>& fn) { std::thread([&] { fn(clip); }).join(); }

// Bytes the other program reads of a format (empty when it cannot open or the format is absent).
Bytes readAsOther(WinClipboard& other, ClipFormat f) {
  Bytes out;
  asOther(other, [&](WinClipboard& c) {
    if (!c.OpenClipboard()) return;
    // Written on the other thread; asOther joins it before returning, so out is complete when it
    // is handed back.
    out = GetClipboardBytes(c, f);
    c.CloseClipboard();
  });
  return out;
}

// Replaces the content with one format.
void setAlone(WinClipboard& us, ClipFormat f, const Bytes& block) {
  ASSERT_TRUE(us.OpenClipboard());
  // Emptying first leaves f as the one format we set; any other format offered afterwards was made
  // by the clipboard.
  ASSERT_TRUE(us.EmptyClipboard());
  // SetClipboardBytes returns an error value, so false means the block was set.
  EXPECT_FALSE(SetClipboardBytes(us, f, block));
  us.CloseClipboard();
}

// Reads four bytes, lowest first: 28 00 00 00 gives 40. A block too short gives 0, so a failed
// read shows up as a wrong number and not as a read past the end.
uint32_t le32(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0 : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A 2 x 2 32-bit bottom-up bitmap with a header of `headerSize` bytes (40 or 124).
Bytes bitmap(uint32_t headerSize) {
  Bytes b(headerSize, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
  };
  // Size, width, height, planes and bits per pixel come in the order of BITMAPINFOHEADER. The
  // positive height makes the rows bottom-up, and the image size at 20 is 2 x 2 pixels x 4 bytes =
  // 16.
  put(0, headerSize);
  put(4, 2);
  put(8, 2);
  b[12] = 1;
  b[14] = 32;
  put(20, 16);
  if (headerSize == 124) {
    put(16, 3);  // BI_BITFIELDS, masks in the header
    // These offsets lie past the end of a 40-byte header, so they may be written for the 124-byte
    // one only.
    put(40, 0x00FF0000), put(44, 0x0000FF00), put(48, 0x000000FF), put(52, 0xFF000000);
    put(56, 0x73524742);
  }
  // The colour bytes all differ, so a swapped channel, pixel or row changes the comparison.
  const uint8_t px[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
  b.insert(b.end(), std::begin(px), std::end(px));
  return b;
}

bool endsWith(const Bytes& b, const Bytes& tail) {
  // The size check must come first: with a shorter b the start of the range would lie before its
  // beginning.
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

struct Case {
  const char* name;
  // Set where Wine's clipboard departs from Windows: the case is not run there.
  const char* wineDeparts;
  // Gets two new handles, but the clipboard behind them keeps what earlier cases left, so a case
  // must not assume that it starts empty.
  std::function<void(WinClipboard& us, WinClipboard& other)> run;
};

const Case kCases[] = {
    {"names register case-insensitively", nullptr,
     [](WinClipboard& us, WinClipboard& other) {
       const ClipFormat a = us.RegisterClipboardFormatW(u"Tandril Conformance Name");
       EXPECT_GE(a, kFirstRegisteredFormat);
       EXPECT_EQ(us.RegisterClipboardFormatW(u"tandril conformance NAME"), a);
       EXPECT_EQ(other.RegisterClipboardFormatW(u"Tandril Conformance Name"), a);
       EXPECT_NE(us.RegisterClipboardFormatW(u"Tandril Conformance Other"), a);
       // An empty name is refused, and 0 is the failure value.
       EXPECT_EQ(us.RegisterClipboardFormatW(u""), 0u);
     }},
    {"one program holds it open at a time", nullptr,
     [](WinClipboard& us, WinClipboard& other) {
       {
         // Holds the clipboard through the other handle until the block ends; the open after the
         // block checks that it was handed on.
         Holder h(other);
         ASSERT_TRUE(h.opened());
         EXPECT_FALSE(us.OpenClipboard());
         EXPECT_FALSE(us.EmptyClipboard());
       }
       ASSERT_TRUE(us.OpenClipboard());
       EXPECT_TRUE(us.CloseClipboard());
     }},
    {"written data reads back in another program", nullptr,
     [](WinClipboard& us, WinClipboard& other) {
       const ClipFormat f = us.RegisterClipboardFormatW(u"Tandril Conformance Data");
       const uint32_t before = us.GetClipboardSequenceNumber();
       ASSERT_TRUE(us.OpenClipboard());
       ASSERT_TRUE(us.EmptyClipboard());
       ASSERT_FALSE(SetClipboardBytes(us, f, base::AsBytes("hello")));
       ASSERT_FALSE(SetClipboardBytes(us, CF_UNICODETEXT, UnicodeTextBlock(base::AsBytes("hé"))));
       ASSERT_TRUE(us.CloseClipboard());
       // Only a difference is asked for, because emptying and each set may move the number by more
       // than one in all.
       EXPECT_NE(us.GetClipboardSequenceNumber(), before);
       EXPECT_TRUE(other.IsClipboardFormatAvailable(f));
       EXPECT_EQ(other.GetClipboardData(f), 0u) << "needs the clipboard open";
       // A block may be larger than asked for.
       const Bytes got = readAsOther(other, f);
       ASSERT_GE(got.size(), 5u);
       EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "hello");
       const Bytes text = readAsOther(other, CF_UNICODETEXT);
       ASSERT_GE(text.size(), 6u);
       // Two bytes per UTF-16 unit, low byte first: h is 68 00, é (U+00E9) is E9 00, and the
       // closing zero is 00 00.
       EXPECT_EQ(Bytes(text.begin(), text.begin() + 6), (Bytes{'h', 0, 0xE9, 0, 0, 0}));
     }},
    {"opening and closing change nothing", nullptr,
     [](WinClipboard& us, WinClipboard&) {
       const uint32_t before = us.GetClipboardSequenceNumber();
       ASSERT_TRUE(us.OpenClipboard());
       ASSERT_TRUE(us.CloseClipboard());
       EXPECT_EQ(us.GetClipboardSequenceNumber(), before);
     }},
    {"setting data needs the clipboard open", nullptr,
     [](WinClipboard& us, WinClipboard&) {
       const GlobalHandle h = us.GlobalAlloc(GMEM_MOVEABLE, 4);
       ASSERT_NE(h, 0u);
       EXPECT_EQ(us.SetClipboardData(CF_UNICODETEXT, h), 0u);
       // GlobalFree returns 0 on success. A refused SetClipboardData does not take the block over,
       // so the caller has to free it.
       EXPECT_EQ(us.GlobalFree(h), 0u) << "the block stays the caller's";
     }},
    {"emptying drops every format", nullptr,
     [](WinClipboard& us, WinClipboard& other) {
       ASSERT_TRUE(us.OpenClipboard());
       ASSERT_TRUE(us.EmptyClipboard());
       ASSERT_FALSE(SetClipboardBytes(us, CF_UNICODETEXT, UnicodeTextBlock(base::AsBytes("x"))));
       ASSERT_FALSE(SetClipboardBytes(us, CF_DIB, bitmap(40)));
       ASSERT_TRUE(us.CloseClipboard());
       // The other program does the emptying, so the formats must go although we set them.
       asOther(other, [](WinClipboard& c) {
         ASSERT_TRUE(c.OpenClipboard());
         EXPECT_TRUE(c.EmptyClipboard());
         c.CloseClipboard();
       });
       EXPECT_FALSE(us.IsClipboardFormatAvailable(CF_UNICODETEXT));
       EXPECT_FALSE(us.IsClipboardFormatAvailable(CF_DIB));
       // Never set here, but offered on the strength of CF_DIB, so it has to vanish together with
       // it.
       EXPECT_FALSE(us.IsClipboardFormatAvailable(CF_DIBV5));
     }},
    {"a zero-byte block is data", "Wine refuses SetClipboardData of a zero-byte block",
     [](WinClipboard& us, WinClipboard& other) {
       const ClipFormat f = us.RegisterClipboardFormatW(u"Tandril Conformance Empty");
       setAlone(us, f, {});
       // readAsOther gives empty bytes for an absent format too, so this check is what tells a
       // zero-byte block from none.
       EXPECT_TRUE(other.IsClipboardFormatAvailable(f));
       EXPECT_TRUE(readAsOther(other, f).empty());
     }},
    {"each bitmap form is also offered as the other", nullptr,
     [](WinClipboard& us, WinClipboard& other) {
       // Each row sets one bitmap form and reads the one the clipboard makes from it.
       struct {
         ClipFormat set, made;
         Bytes block;
         uint32_t minHeader, maxHeader;  // of the bitmap made
       } forms[] = {
           {CF_DIB, CF_DIBV5, bitmap(40), 124, 124},
           // A 40-byte header (Wine: 52, the masks inside), never the V5 one.
           {CF_DIBV5, CF_DIB, bitmap(124), 40, 123},
       };
       for (const auto& f : forms) {
         SCOPED_TRACE(f.made);
         setAlone(us, f.set, f.block);
         EXPECT_TRUE(other.IsClipboardFormatAvailable(f.made));
         const Bytes made = readAsOther(other, f.made);
         // An empty read gives 0 here and fails the lower bound.
         EXPECT_GE(le32(made, 0), f.minHeader);
         EXPECT_LE(le32(made, 0), f.maxHeader);
         EXPECT_EQ(le32(made, 4), 2u);
         EXPECT_EQ(le32(made, 8), 2u);
         EXPECT_EQ(made.size() > 14 ? made[14] : 0, 32);
         // Compares the 16 pixel bytes from the end, so the header's length and any masks after it
         // do not matter.
         EXPECT_TRUE(endsWith(made, Bytes(f.block.end() - 16, f.block.end())));
       }
     }},
};

// gtest finds this by argument type and prints the name in place of the raw bytes of the struct.
void PrintTo(const Clipboards& c, std::ostream* os) { *os << c.name; }

class Conformance : public ::testing::TestWithParam<Clipboards> {};

TEST_P(Conformance, Table) {
  const Clipboards& c = GetParam();
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    if (c.wine && k.wineDeparts) {
      std::printf("not run under Wine: %s (%s)\n", k.name, k.wineDeparts);
      continue;
    }
    // New handles for each case, so an open left behind by a failed assertion ends with its
    // handle.
    auto us = c.program();
    auto other = c.program();
    k.run(*us, *other);
  }
}

std::vector<Clipboards> clipboards() {
  std::vector<Clipboards> v;
  v.push_back({"StandIn", [] {
                 // Created on the first call and kept for the whole run, so every handle from this
                 // entry shares one clipboard.
                 static const auto shared = SharedClipboard::Create();
                 return shared->Handle();
               }});
#ifdef _WIN32
  v.push_back({"Win32", [] { return NewWin32Clipboard(); }, UnderWine()});
#endif
  return v;
}

INSTANTIATE_TEST_SUITE_P(Clipboards, Conformance, ::testing::ValuesIn(clipboards()),
                         [](const ::testing::TestParamInfo<Clipboards>& i) { return i.param.name; });

}  // namespace
}  // namespace platform
