// The folder page, its folder choices and the folder send with its confirmation.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "client/engine/engine_files.h"
#include "client/media/filesave.h"
#include "tests/client/transfers/files_fixture.h"
#include "toolkit/widgets.h"

namespace tandril::filestest {
namespace {

namespace fs = std::filesystem;

// Covers the folder page from choosing folders to sending one, with a fake folder dialog and a
// recording batch sender. A choice is prepared with choose(), started on the pane and completed by
// pickerDone(), after which the config, the labels and the log are compared. A folder send scans
// in a background task, may wait there for an answer to its question, and then hands the files to
// sendBatch. Tests therefore pump until the question shows, answer it, and only then call
// settle(), since the pane stays busy while the question is open. The send button is checked along
// the way, as it must follow both the engine and the running task.
class FolderTest : public FilesFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    makeFiles(loggedInConfig());
  }
  std::vector<std::string> page() { return texts(files->folderPane()); }
  // Sets what the fake dialog will return, so it has to come before the call that opens the
  // picker.
  void choose(const std::string& path, bool chosen = true) {
    folderDlg.Answer(platform::FolderChoice{path, chosen});
  }
  // Runs the picker's task and its answer on the GUI thread.
  void pickerDone(size_t calls) {
    // The count covers all picks since the test began, so a caller passes 1, 2, 3 in turn. It
    // shows that the dialog was called, not that its answer has been handled.
    ASSERT_TRUE(pump([&] { return folderDlg.Calls().size() == calls; }));
    // The answer is posted after the call returns.
    pump([] { return false; }, std::chrono::milliseconds(50));
  }
};

TEST_F(FolderTest, ThePageShowsBothFoldersAndTheButtonFollowsTheEngine) {
  const std::vector<std::string> want{"Folder transfer", "Not set",       "Send from", "[Choose]",
                                      "Default (Downloads/Tandril)", "Receive into", "[Use default]",
                                      "[Choose]",        "[Send files] (off)"};
  auto t = page();
  // Two more texts must follow the nine listed ones, the hints read by index below. Anything after
  // them is left open.
  ASSERT_GE(t.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + long(want.size())), want);
  EXPECT_EQ(t[want.size()], T("folder.hint"));
  EXPECT_EQ(t[want.size() + 1], T("folder.drophint"));
  EXPECT_TRUE(files->sendDirLbl->truncate);

  startEngine();
  EXPECT_FALSE(files->sendBtn->Disabled());
  ui->setRunning(false);
  EXPECT_TRUE(files->sendBtn->Disabled());
  // The settings window rebuilds the controls: a new button starts as the engine is.
  ui->setRunning(true);
  ui->buildSettings();
  // No setRunning call follows the rebuild, so the new button must take its state from the UI when
  // it is made.
  EXPECT_FALSE(files->sendBtn->Disabled());
}

TEST_F(FolderTest, ChosenFoldersAreSavedShownAndLoggedACancelChangesNothing) {
  files->folderPane();
  choose("/data/box/Work");
  files->chooseSendDir();
  pickerDone(1);
  EXPECT_EQ(ui->cfg.SendDir, "/data/box/Work");
  // Reading the config back from storage shows that the choice was saved and not just kept in
  // ui->cfg.
  EXPECT_EQ(LoadConfig().SendDir, "/data/box/Work");
  // The label keeps the last two parts of the path and puts "…/" before them.
  EXPECT_EQ(files->sendDirLbl->GetText(), "…/box/Work");
  EXPECT_EQ(activity(), std::vector<std::string>{"info|Send folder set to /data/box/Work"});

  // The next pick starts in the chosen folder; a cancel leaves everything.
  choose("", false);
  files->chooseSendDir();
  pickerDone(2);
  // The start folder of the second pick is the one chosen in the first, and the cancelled pick
  // adds no log line.
  EXPECT_EQ(folderDlg.Calls().back().start, "/data/box/Work");
  EXPECT_EQ(ui->cfg.SendDir, "/data/box/Work");
  EXPECT_EQ(activity().size(), 1u);

  choose("/data/in");
  files->chooseRecvDir();
  pickerDone(3);
  EXPECT_EQ(LoadConfig().RecvDir, "/data/in");
  EXPECT_EQ(files->recvDirLbl->GetText(), "…/data/in");
  EXPECT_EQ(configuredReceiveDir(), "/data/in");
  EXPECT_EQ(activity().front(), "info|Receive folder set to /data/in");

  files->resetRecvDir();
  EXPECT_EQ(LoadConfig().RecvDir, "");
  EXPECT_EQ(configuredReceiveDir(), "");
  EXPECT_EQ(files->recvDirLbl->GetText(), "Default (Downloads/Tandril)");
  EXPECT_EQ(activity().front(), "info|Receive folder reset to default");
  // Already the default: nothing happens.
  files->resetRecvDir();
  // Three lines in all: send folder set, receive folder set, receive folder reset. The cancel and
  // the second reset add none.
  EXPECT_EQ(activity().size(), 3u);
}

// Without a Downloads folder the default lies elsewhere: both labels name that folder.
TEST_F(FolderTest, TheDefaultReceiveLabelNamesTheFolderActuallyUsed) {
  files->folderPane();
  fs::remove_all(home->root() / "Downloads");
  files->refreshFolderLabels();
  EXPECT_EQ(files->recvDirLbl->GetText(), "…/Tandril/received");
  // With no Downloads folder the default moves below the config folder. The label follows on
  // refresh and goes back to the Downloads wording once that folder exists again.
  EXPECT_EQ(defaultReceiveDir(), (home->root() / "config" / "Tandril" / "received").string());
  EXPECT_EQ(ui->recvDirText(), "…/Tandril/received");
  fs::create_directories(home->root() / "Downloads");
  files->refreshFolderLabels();
  EXPECT_EQ(files->recvDirLbl->GetText(), "Default (Downloads/Tandril)");
}

// Each case leaves just one reason to refuse. The stopped engine comes first because the loop
// starts the engine for the second case and never stops it.
TEST_F(FolderTest, RefusalsShowTheirDialogAndStartNothing) {
  files->folderPane();
  struct Case {
    std::string what;
    bool running, busy;
    std::string sendDir, want;
  } cases[] = {
      {"engine stopped", false, false, "/x", "Start sync first"},
      {"batch queuing", true, true, "/x", "The previous batch is still sending"},
      {"no send folder", true, false, "", "Choose a folder to send first"},
  };
  for (const auto& c : cases) {
    if (c.running && !engine->Running()) startEngine();
    engine->batchBusy = c.busy;
    ui->cfg.SendDir = c.sendDir;
    // Asked from the settings window while the main window is in the tray.
    ui->hideWindow();
    files->onSendFolder();
    EXPECT_TRUE(ui->winShown) << c.what;
    EXPECT_TRUE(has(topTexts(), c.want)) << c.what;
    EXPECT_EQ(files->sendBtn->Disabled(), !c.running) << c.what;
    // A refusal comes before any scan, so no task starts and "/x" need not exist.
    EXPECT_FALSE(files->busy()) << c.what;
    dismissDialogs(*ui->win);
  }
  engine->batchBusy = false;
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(FolderTest, AMissingOrEmptyFolderIsShownAndTheButtonComesBack) {
  startEngine();
  files->folderPane();
  const fs::path hidden = work() / "only hidden";
  writeFile(hidden / ".secret", "x");
  writeFile(hidden / "desktop.ini", "x");
  // The upper-case name in a subfolder shows that system files are matched regardless of case and
  // at any depth scanned, so nothing sendable remains.
  writeFile(hidden / "sub" / "THUMBS.DB", "x");
  struct Case {
    fs::path dir;
    std::string want;
  } cases[] = {
      {work() / "gone", "Could not read the folder: cannot read " + (work() / "gone").string()},
      {hidden, "No files to send in \"…/work/only hidden\""},
  };
  for (const auto& c : cases) {
    ui->cfg.SendDir = c.dir.string();
    ui->hideWindow();
    files->onSendFolder();
    // Nothing has pumped the queue yet, so the button is switched off by the call itself, which
    // blocks a second press while the scan runs.
    EXPECT_TRUE(files->sendBtn->Disabled());
    ASSERT_TRUE(settle());
    auto t = topTexts();
    // A prefix is enough, because the read error may go on with a reason after the path.
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](const std::string& s) { return s.rfind(c.want, 0) == 0; }))
        << c.want;
    EXPECT_FALSE(files->sendBtn->Disabled());
    EXPECT_TRUE(ui->winShown);
    dismissDialogs(*ui->win);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(FolderTest, SkippedItemsAreLoggedEvenWhenTheSendIsDeclined) {
  startEngine();
  const fs::path root = work() / "Work";
  writeFile(root / "b.txt", std::string(1500, 'b'));
  writeFile(root / "a" / "c.txt", "cc");
  // A file over the size cap, without taking the room.
  writeFile(root / "huge.bin", "");
  fs::resize_file(root / "huge.bin", uint64_t(maxSendFileBytes) + 1);
  ui->cfg.SendDir = root.string();
  files->onSendFolder();
  // settle() would not do here: the task is waiting for the answer and stays busy until it gets
  // one.
  ASSERT_TRUE(pump([&] { return has(topTexts(), "Send the whole folder?"); }));
  auto t = topTexts();
  // 1500 + 2 bytes is 1502, shown as 1 KB; the file over the cap counts neither in the number nor
  // in the total.
  EXPECT_TRUE(has(t, "2 files, 1 KB total, will be sent to the other device's receive folder."));
  // The list in the batch's order.
  auto a = std::find(t.begin(), t.end(), "a/c.txt");
  ASSERT_NE(a, t.end());
  EXPECT_EQ(*(a + 1), "b.txt");
  EXPECT_TRUE(ui->winShown);
  ASSERT_TRUE(tapTop("Don't send"));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sent().empty());
  // The declined send leaves just the line about the skipped file, without a start line.
  ASSERT_EQ(activity().size(), 1u);
  EXPECT_EQ(activity()[0].rfind("warn|1 item not sent: \"huge.bin\"", 0), 0u) << activity()[0];
  EXPECT_FALSE(files->sendBtn->Disabled());

  // Yes: the start line, then the batch as scanned.
  files->onSendFolder();
  ASSERT_TRUE(answerAsk(true));
  ASSERT_TRUE(settle());
  ASSERT_EQ(sent().size(), 1u);
  const auto b = sent()[0];
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].Rel, "a/c.txt");
  EXPECT_EQ(b[0].Path, (root / "a" / "c.txt").string());
  EXPECT_EQ(b[1].Rel, "b.txt");
  EXPECT_EQ(b[1].Size, 1500);
  // The newest entry is at the front, so the start line is logged after any line about skipped
  // files.
  EXPECT_EQ(activity().front(), "info|Sending folder \"…/work/Work\": 2 files, 1 KB");
  EXPECT_EQ(top(), nullptr);
  EXPECT_FALSE(files->sendBtn->Disabled());
}

TEST_F(FolderTest, ARefusedBatchIsShownAStoppedEngineIsNot) {
  startEngine();
  const fs::path root = work() / "W";
  writeFile(root / "f", "f");
  ui->cfg.SendDir = root.string();
  // The stopping case has to be last, since it leaves the engine stopped and the button off.
  struct Case {
    base::Error answer;
    bool stop;
    std::string dialog;  // empty: none
  } cases[] = {
      {base::Error(T("engine.nopeer")), false, T("engine.nopeer")},
      {base::kCanceled, true, ""},
  };
  for (const auto& c : cases) {
    {
      // sendBatch reads batchAnswer under the same mutex, possibly on the task's thread.
      std::lock_guard<std::mutex> l(mu);
      batchAnswer = c.answer;
    }
    if (c.stop) {
      // The engine stops in the middle of the batch, after the question was answered. A
      // cancellation caused by the stop is expected and gets no dialog, unlike the refusal in the
      // first case.
      files->sendBatch = [this](const std::vector<BatchFile>&) {
        engine->Stop();
        return std::make_pair(0, base::Error(base::kCanceled));
      };
    }
    files->onSendFolder();
    ASSERT_TRUE(answerAsk(true));
    ASSERT_TRUE(settle());
    if (c.dialog.empty()) {
      EXPECT_EQ(top(), nullptr);
      // Stopped meanwhile: the button waits for the engine to run again.
      EXPECT_TRUE(files->sendBtn->Disabled());
    } else {
      EXPECT_TRUE(has(topTexts(), c.dialog));
      EXPECT_FALSE(files->sendBtn->Disabled());
      dismissDialogs(*ui->win);
    }
  }
}

TEST_F(FolderTest, ClosingTheQuestionAnswersNo) {
  startEngine();
  writeFile(work() / "W" / "f", "f");
  ui->cfg.SendDir = (work() / "W").string();
  files->onSendFolder();
  // askDialog is a weak reference, so a successful lock means the question exists and the task is
  // at the point of waiting for it.
  ASSERT_TRUE(pump([&] { return files->askDialog.lock() != nullptr; }));
  files->askDialog.lock()->Hide();
  // Hiding the dialog without pressing a button must still release the task; otherwise it would
  // stay busy and this wait would run out.
  EXPECT_TRUE(pump([&] { return !files->busy(); }, std::chrono::seconds(3))) << "the task still waits";
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(files->sendBtn->Disabled());
}

TEST_F(FolderTest, AQuestionWhoseUIIsGoneAnswersNo) {
  // Asked from a task after the UI went: no dialog can come, the task is not held.
  auto p = files;
  std::atomic<int> answer{-1};
  ui.reset();
  files.reset();
  upd.reset();
  // The question is asked off the GUI thread while this thread pumps the queue. -1 means no answer
  // yet, 0 means No.
  std::thread t([&] { answer = p->confirmFolder(1, 1, {"f"}); });
  EXPECT_TRUE(pump([&] { return answer.load() != -1; }, std::chrono::seconds(3)));
  // Joining a thread that never got its answer would hang the test, and destroying it while still
  // joinable would end the process, so it is detached in that case.
  if (answer.load() != -1)
    t.join();
  else
    t.detach();
  EXPECT_EQ(answer.load(), 0);
}

// The result is clamped instead of wrapping. INT64_MAX / 1048576 is 8796093022207, the last value
// that fits; one more would be 2^63 bytes, one beyond INT64_MAX, and gives INT64_MAX. Negative
// values scale the same way and stop at INT64_MIN.
TEST(Saturation, AskLimitsInBytes) {
  EXPECT_EQ(mibBytes(10), 10 * 1048576LL);
  EXPECT_EQ(mibBytes(0), 0);
  EXPECT_EQ(mibBytes(-1), -1048576LL);
  EXPECT_EQ(mibBytes(INT64_MAX / 1048576), INT64_MAX / 1048576 * 1048576);
  EXPECT_EQ(mibBytes(INT64_MAX / 1048576 + 1), INT64_MAX);
  EXPECT_EQ(mibBytes(INT64_MAX), INT64_MAX);
  EXPECT_EQ(mibBytes(INT64_MIN), INT64_MIN);
}

}  // namespace
}  // namespace tandril::filestest
