// The clipboard back end on the Win32 clipboard itself: what it writes, other programs
// read with the system's calls, and what they write, it reads.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/clip/winclip.h"
#include "client/media/dib.h"
#include "platform/winclip_windows.h"
#include "tests/client/clip/clip_fixture.h"
#include "tests/platform/clip_holder.h"

namespace tandril::cliptest {
namespace {

namespace fs = std::filesystem;

struct RealClip : ::testing::Test, FileFolder {
  std::unique_ptr<platform::WinClipboard> ours = platform::NewWin32Clipboard();
  std::unique_ptr<platform::WinClipboard> other = platform::NewWin32Clipboard();
  base::FakeClock clock;
  nativeBackend be{*ours, clock};

  RealClip() : FileFolder("realclip") {}
  void SetUp() override { be.Init(); }

  // Another program replaces the content, on a thread of its own.
  void put(const std::vector<std::pair<ClipFormat, Bytes>>& formats) {
    std::thread([&] {
      ASSERT_TRUE(other->OpenClipboard());
      ASSERT_TRUE(other->EmptyClipboard());
      for (const auto& [f, b] : formats) EXPECT_FALSE(platform::SetClipboardBytes(*other, f, b)) << f;
      other->CloseClipboard();
    }).join();
  }
  // Another program reads with the clipboard open.
  void read(const std::function<void()>& fn) {
    std::thread([&] {
      ASSERT_TRUE(other->OpenClipboard());
      fn();
      other->CloseClipboard();
    }).join();
  }
  Bytes bytes(ClipFormat f) {
    Bytes out;
    read([&] { out = platform::GetClipboardBytes(*other, f); });
    return out;
  }
  ClipFormat reg(const std::u16string& name) { return other->RegisterClipboardFormatW(name); }
};

const std::vector<clipMark> kWin32Marks = {
    {"ExcludeClipboardContentFromMonitorProcessing", Bytes(4, 0)},
    {"CanUploadToCloudClipboard", Bytes(4, 0)},
};

TEST_F(RealClip, TextBothWays) {
  const std::string text = "héllo 中 🙂";
  ASSERT_FALSE(be.WriteText(base::AsBytes(text), kWin32Marks));
  EXPECT_EQ(unicodeText(bytes(CF_UNICODETEXT)), text);
  EXPECT_TRUE(other->IsClipboardFormatAvailable(reg(u"CanUploadToCloudClipboard")));
  EXPECT_FALSE(be.Poll().changed) << "our own write";

  put({{CF_UNICODETEXT, platform::UnicodeTextBlock(base::AsBytes("来自别处"))}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Text, "来自别处");
  EXPECT_FALSE(be.Poll().changed);
}

// Our image goes on as PNG, DIBV5 and DIB; a bitmap alone from another program is read
// through the V5 bitmap the system makes of it.
TEST_F(RealClip, ImagesBothWays) {
  const Image pic = gradient(9, 7);
  const Bytes p = png(pic);
  ImageWrite w = be.WriteImage(p, kWin32Marks);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(bytes(reg(u"PNG")), p);
  for (ClipFormat f : {ClipFormat(CF_DIBV5), ClipFormat(CF_DIB)}) {
    auto d = decodeDIB(bytes(f));
    ASSERT_TRUE(d && d->image) << f;
    EXPECT_EQ(d->image->pix, pic.pix) << f;
  }
  EXPECT_TRUE(other->IsClipboardFormatAvailable(reg(u"ExcludeClipboardContentFromMonitorProcessing")));

  const auto blocks = *encodeDIB(pic);
  for (const auto& [name, f, block] : {std::tuple{"DIB", ClipFormat(CF_DIB), blocks.dib},
                                       std::tuple{"DIBV5", ClipFormat(CF_DIBV5), blocks.dibv5}}) {
    SCOPED_TRACE(name);
    put({{f, block}});
    EXPECT_TRUE(other->IsClipboardFormatAvailable(CF_DIB));
    EXPECT_TRUE(other->IsClipboardFormatAvailable(CF_DIBV5));
    PollResult r = be.Poll();
    ASSERT_TRUE(r.changed);
    ASSERT_TRUE(r.clip.Image);
    EXPECT_EQ(r.clip.Format, "png");
    EXPECT_EQ(decodeImage(*r.clip.Image).image.pix, pic.pix);
  }
}

// File lists with names outside ASCII: the system's DragQueryFileW reads ours, and ours
// reads another program's.
TEST_F(RealClip, FileListsWithNonASCIINames) {
  const std::vector<std::string> paths = {touch("报告 é.txt"), touch("фото 🙂.png"), touch("文件夹")};
  ASSERT_FALSE(be.WriteFiles(paths, kWin32Marks));
  std::vector<std::string> listed;
  read([&] {
    HDROP drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
    ASSERT_NE(drop, nullptr);
    const UINT n = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n; i++) {
      std::wstring name(::DragQueryFileW(drop, i, nullptr, 0), L'\0');
      ::DragQueryFileW(drop, i, name.data(), UINT(name.size() + 1));
      listed.push_back(base::PathToUTF8(fs::path(name)));
    }
  });
  EXPECT_EQ(listed, paths);
  EXPECT_EQ(bytes(reg(u"Preferred DropEffect")), (Bytes{1, 0, 0, 0}));

  put({{CF_HDROP, *hdropBlock({paths[1], base::PathToUTF8(dir / "gone"), paths[2]})}});
  PollResult r = be.Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, (std::vector<std::string>{paths[1], paths[2]}));
}

// The sequence number after a write stays while others only read; another program's copy
// changes it: what tells that the clipboard still holds the list written last.
TEST_F(RealClip, TheSequenceStaysUntilAnotherProgramCopies) {
  ASSERT_FALSE(be.WriteFiles({touch("one.txt")}, kWin32Marks));
  const std::optional<uint32_t> after = be.Sequence();
  ASSERT_TRUE(after);
  EXPECT_FALSE(bytes(CF_HDROP).empty());
  EXPECT_EQ(be.Sequence(), after);
  put({{CF_UNICODETEXT, utf16z(u"typed")}});
  EXPECT_NE(be.Sequence(), after);
}

// While another program holds the clipboard open, a write gives up after its tries and
// says so; the next one goes through.
TEST_F(RealClip, BusyClipboard) {
  {
    platform::Holder h(*other);
    ASSERT_TRUE(h.opened());
    std::atomic<bool> done{false};
    base::Error err;
    std::thread t([&] {
      err = be.WriteText(base::AsBytes("x"), {});
      done = true;
    });
    ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(15), std::chrono::seconds(30)));
    t.join();
    EXPECT_EQ(err.Text(), "clipboard busy");
  }
  EXPECT_FALSE(be.WriteText(base::AsBytes("y"), {}));
  EXPECT_EQ(unicodeText(bytes(CF_UNICODETEXT)), "y");
}

}  // namespace
}  // namespace tandril::cliptest
