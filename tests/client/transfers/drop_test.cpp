// Files dropped on the main window, through the window's drop seam.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/client/transfers/files_fixture.h"
#include "toolkit/window.h"

namespace tandril::filestest {
namespace {

namespace fs = std::filesystem;

// Drives files dropped on the main window from the window's drop seam to the fake batch sender.
// Each drop goes through ui->win->InjectDrop or straight into panes.onDropped. A drop that is
// accepted continues in a background task, so the tests call settle() before they read sent() or
// the activity log. Refusals and questions are read from the window's top overlay. The engine
// starts only in the tests that call startEngine(), which leaves it stopped for the refusal test.
class DropTest : public FilesFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    makeFiles(loggedInConfig());
  }
  void drop(const std::vector<std::string>& paths) { ui->win->InjectDrop({20, 20}, paths); }
  // n files of size bytes each in a fresh folder; their paths.
  std::vector<std::string> make(const std::string& name, int n, size_t size) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      // Numbering from 100 keeps the names equally long, so name order is also creation order,
      // f100 to f120 for 21 files.
      const fs::path p = work() / name / ("f" + std::to_string(100 + i));
      writeFile(p, std::string(size, 'z'));
      out.push_back(p.string());
    }
    return out;
  }
};

// The prefix match is case-sensitive, an empty path is dropped, and %20 stays as written because
// nothing is decoded.
TEST(DroppedItems, OnlyFileResourcesWithAPathAreKept) {
  EXPECT_EQ(droppedPaths({"file:///home/u/a.txt", "https://example.com/x", "FILE:///b", "file://", "/plain",
                          "file:///home/u/with space/%20.txt"}),
            (std::vector<std::string>{"/home/u/a.txt", "/home/u/with space/%20.txt"}));
}

TEST_F(DropTest, RefusedWhileLoggedOutOrStoppedWithTheWindowShown) {
  const auto paths = make("r", 1, 3);
  for (bool loggedIn : {false, true}) {
    // First pass logged out, second logged in with the engine never started; both must end in the
    // same dialog.
    ui->cfg = loggedIn ? loggedInConfig() : DefaultConfig();
    ui->hideWindow();
    drop(paths);
    EXPECT_TRUE(ui->winShown) << loggedIn;
    EXPECT_TRUE(has(topTexts(), "Log in and start sync first, then drop files here")) << loggedIn;
    dismissDialogs(*ui->win);
  }
  EXPECT_FALSE(files->busy());
  EXPECT_TRUE(sent().empty());
}

TEST_F(DropTest, NothingButLinksDoesNothingAtAll) {
  ui->panes.onDropped({"https://example.com/page"});
  EXPECT_EQ(top(), nullptr);
  EXPECT_TRUE(activity().empty());
}

TEST_F(DropTest, AReceivingDeviceIsAskedFirst) {
  startEngine();
  engine->SetMyDevice(2);
  // Device 1 sends and device 2, this one, receives, which makes the effective mode "recv" and
  // triggers the question.
  engine->SetRolesDuplex({1}, {2}, false);
  ASSERT_EQ(engine->effectiveMode(), "recv");
  std::vector<std::function<void()>> asked;
  ui->panes.confirmBecomeSender = [&](std::function<void()> then) { asked.push_back(std::move(then)); };
  const auto paths = make("d", 2, 10);
  drop(paths);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(files->busy());
  EXPECT_TRUE(sent().empty());
  // No: nothing more. Yes: the drop goes on, the batch check included.
  drop(paths);
  ASSERT_EQ(asked.size(), 2u);
  engine->batchBusy = true;
  // The callback may run more than once: here it meets a busy batch and is refused, and below the
  // same callback sends. asked[0] is never called, which stands for the answer No.
  asked[1]();
  EXPECT_TRUE(has(topTexts(), "The previous batch is still sending"));
  dismissDialogs(*ui->win);
  engine->batchBusy = false;
  asked[1]();
  ASSERT_TRUE(settle());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].size(), 2u);
  EXPECT_EQ(sent()[0][0].Rel, "f100");
  EXPECT_EQ(activity().front(), "info|Dropped 2 files (20 bytes), sending");
}

TEST_F(DropTest, OnlyLargeDropsAreConfirmed) {
  startEngine();
  constexpr int64_t MiB = 1048576;
  struct Case {
    std::string what;
    int64_t askMB;
    int files;
    size_t size;
    bool asks;
  } cases[] = {
      {"20 files, exactly the limit", 1, 20, size_t(MiB / 20), false},
      {"21 small files", 1, 21, 1, true},
      {"one byte over the limit", 1, 1, size_t(MiB + 1), true},
      {"exactly the limit", 1, 1, size_t(MiB), false},
      {"limit 0, empty files", 0, 20, 0, false},
      {"limit 0, any content", 0, 1, 1, true},
      {"the largest limit the settings take", INT64_MAX / 2, 1, 5, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A drop asks when it has more than 20 files or more bytes than the limit, so both edges are
    // tested from both sides. The largest limit would wrap to -1048576 bytes if multiplied
    // plainly, and then even 5 bytes would ask.
    ui->cfg.AskOverMB = c.askMB;
    std::vector<std::string> paths = make("case" + std::to_string(n++), c.files, c.size);
    if (c.what == "20 files, exactly the limit") {
      // Make the total exactly 1 MiB.
      fs::resize_file(paths[0], uint64_t(MiB - int64_t(c.size) * 19));
    }
    // Batches pile up over the cases, so each one compares with the count before its own drop.
    const size_t before = sent().size();
    drop(paths);
    if (c.asks) {
      ASSERT_TRUE(answerAsk(false)) << c.what;
      ASSERT_TRUE(settle()) << c.what;
      EXPECT_EQ(sent().size(), before) << c.what;
    } else {
      ASSERT_TRUE(settle()) << c.what;
      EXPECT_EQ(top(), nullptr) << c.what;
      ASSERT_EQ(sent().size(), before + 1) << c.what;
      EXPECT_EQ(sent().back().size(), size_t(c.files)) << c.what;
    }
  }
}

TEST_F(DropTest, AConfirmedDropIsLoggedAndSentInOneBatch) {
  startEngine();
  const fs::path folder = work() / "Photos";
  writeFile(folder / "a.jpg", std::string(3000, 'a'));
  writeFile(folder / ".hidden", "h");
  const auto loose = make("loose", 1, 5);
  // With limit 0 the 3005 bytes force the question; .hidden is left out of both the count and the
  // batch.
  ui->cfg.AskOverMB = 0;
  drop({folder.string(), loose[0]});
  ASSERT_TRUE(pump([&] { return has(topTexts(), "Send the whole folder?"); }));
  EXPECT_TRUE(has(topTexts(), "Photos/a.jpg"));
  ASSERT_TRUE(tapTop("Send"));
  ASSERT_TRUE(settle());
  ASSERT_EQ(sent().size(), 1u);
  ASSERT_EQ(sent()[0].size(), 2u);
  EXPECT_EQ(sent()[0][0].Rel, "Photos/a.jpg");
  EXPECT_EQ(sent()[0][1].Rel, "f100");
  EXPECT_EQ(activity().front(), "info|Dropped 2 files (3 KB), sending");
}

TEST_F(DropTest, AllSkippedLogsOneLineThenNothingSendable) {
  startEngine();
  drop({(work() / "gone-1").string(), (work() / "gone-2").string()});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(has(topTexts(), "Nothing sendable in what you dropped"));
  ASSERT_EQ(activity().size(), 1u);
  // rfind with position 0 is a prefix test; the "; " below shows that both items share the one
  // line.
  EXPECT_EQ(activity()[0].rfind("warn|2 items not sent: ", 0), 0u) << activity()[0];
  EXPECT_NE(activity()[0].find("; "), std::string::npos);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tandril::filestest
