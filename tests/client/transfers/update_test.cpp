// The update check, its announcement and installation, on the fake clock with the version
// file, the download, the installer and the URL opener replaced.
#include <gtest/gtest.h>

#include <atomic>

#include "client/services/update.h"
#include "tests/client/transfers/files_fixture.h"

namespace tandril::filestest {
namespace {

using namespace std::chrono_literals;

// Runs the update check with its fetch, download, installer, URL opener and quit replaced by
// functions that record their calls. A check fetches the published release and compares it with
// the running 4.3.3; a newer one is announced, downloaded if it has an installer address, and then
// either installed or offered in a dialog. A test sets the release and the errors first, calls
// check, and reads the activity lines, notices and dialog once all work has settled. The
// replacements belong to one updater object, so seams() must run again whenever makeFiles builds a
// new one.
class UpdateTest : public FilesFixture {
 protected:
  // makeFiles creates the updater that seams() writes into, so the order cannot change.
  void SetUp() override {
    UIFixture::SetUp();
    makeFiles(loggedInConfig());
    seams();
  }
  void seams() {
    upd->fetch = [this](const base::Context&) -> base::Result<ReleaseInfo> {
      // The fetch runs off the test's thread, so the release and the error are read under the
      // lock. The error wins over the release when both are set.
      std::lock_guard<std::mutex> l(umu);
      if (fetchErr) return fetchErr;
      return rel;
    };
    upd->download = [this](const base::Context&, const ReleaseInfo& r) -> base::Result<std::filesystem::path> {
      std::lock_guard<std::mutex> l(umu);
      // The version is noted before the error is looked at, so the list counts attempts and a
      // failed download is in it too.
      downloads.push_back(r.Version);
      if (downloadErr) return downloadErr;
      return std::filesystem::path("/cache/Tandril-" + r.Version + "-setup.exe");
    };
    upd->runInstaller = [this](const std::filesystem::path& p, const std::string& sha256) {
      std::lock_guard<std::mutex> l(umu);
      // Path and checksum go into one string, so a single comparison shows that the installer was
      // given the checksum of the release it belongs to. Failed runs are recorded as well.
      installs.push_back(p.string() + " " + sha256);
      return installErr;
    };
    upd->openURL = [this](const std::string& url) {
      opened.push_back(url);
      return base::Error();
    };
    // Counts the request instead of ending the client, so the test can go on to look at what was
    // shown.
    upd->quit = [this] { quits++; };
  }
  // An empty windows address means there is nothing to download by itself, and the dialog then
  // offers Download. A min above the running 4.3.3 makes the release mandatory. The whole release
  // is replaced, so no field of an earlier one is carried over.
  void publish(const std::string& version, const std::string& windows = "", const std::string& min = "",
               const std::string& notes = "") {
    std::lock_guard<std::mutex> l(umu);
    rel = ReleaseInfo{};
    rel.Version = version;
    rel.Windows = windows;
    rel.MinVersion = min;
    rel.Notes = notes;
    rel.WindowsSHA256 = "sha-" + version;
  }
  void check(bool manual) {
    upd->checkUpdate(manual);
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on with
    // its own checks.
    ASSERT_TRUE(settle());
  }
  size_t installCount() {
    std::lock_guard<std::mutex> l(umu);
    return installs.size();
  }
  size_t downloadCount() {
    std::lock_guard<std::mutex> l(umu);
    return downloads.size();
  }
  std::vector<std::string> dialogTexts() {
    // The updater's reference is weak, so the dialog may be gone or merely hidden; both give an
    // empty list.
    auto d = upd->dialog.lock();
    return d && d->Shown() ? texts(d->Overlay()) : std::vector<std::string>{};
  }
  bool dialogShown() {
    auto d = upd->dialog.lock();
    return d && d->Shown();
  }
  bool tapDialog(const std::string& text) {
    auto d = upd->dialog.lock();
    // The button is looked up by its bare text, "Later", while the lists from dialogTexts show the
    // same button as "[Later]". False means there was no dialog or no such button, which callers
    // assert on.
    auto b = d ? findButton(d->Overlay(), text) : nullptr;
    if (!b) return false;
    b->Tapped({});
    return true;
  }
  size_t countActivity(const std::string& line) {
    // The whole line has to match, including its level in front, such as "warn|".
    auto a = activity();
    return size_t(std::count(a.begin(), a.end(), line));
  }

  std::mutex umu;  // guards the seams' state
  ReleaseInfo rel;
  base::Error fetchErr, downloadErr, installErr;
  std::vector<std::string> downloads, installs;
  std::vector<std::string> opened;
  int quits = 0;
};

const std::string kInstaller = "https://dl.example.com/Tandril-4.3.4-setup.exe";

TEST_F(UpdateTest, NothingNewOrAFailedCheckIsToldOnlyToAManualCheck) {
  // This is the version the client itself runs, so the check finds nothing newer.
  publish("4.3.3");
  check(false);
  EXPECT_EQ(top(), nullptr);
  EXPECT_TRUE(activity().empty());
  ui->hideWindow();  // asked from the settings window, the main window in the tray
  check(true);
  // The answer is a dialog on the main window, which would stay unseen in the tray, so a manual
  // check brings the window back.
  EXPECT_TRUE(ui->winShown);
  // A single line in all: the automatic check before it left no trace.
  EXPECT_EQ(activity(), std::vector<std::string>{"info|Checking for updates…"});
  EXPECT_TRUE(has(topTexts(), "You're on the latest version (4.3.3)"));
  // Without this the old answer would still be on top, and the check for no dialog after the next
  // automatic check would fail.
  dismissDialogs(*ui->win);

  fetchErr = base::Error("HTTP 404");
  check(false);
  EXPECT_EQ(top(), nullptr);
  ui->hideWindow();
  check(true);
  EXPECT_TRUE(ui->winShown);
  EXPECT_TRUE(has(topTexts(), "Update check failed: HTTP 404"));
}

// Clicks while a check runs start no other: the one check gives one answer, on the
// settings window the user clicked in.
TEST_F(UpdateTest, OneCheckAtATimeAndItsAnswerOnTheSettingsWindow) {
  std::mutex gate;
  std::atomic<int> fetches{0};
  // Holding the gate keeps the first fetch waiting on its thread, so the clicks below surely
  // arrive while that check is running.
  gate.lock();
  upd->fetch = [&](const base::Context&) -> base::Result<ReleaseInfo> {
    fetches++;
    std::lock_guard<std::mutex> l(gate);
    return base::Error("HTTP 404");
  };
  ui->showSettings();
  ASSERT_TRUE(ui->settingsWin);
  // The running check is an automatic one, which would keep quiet about its failure. The clicks
  // that join it turn its result into an answer for the user.
  upd->checkUpdate(false);
  ASSERT_TRUE(pump([&] { return fetches.load() == 1; }));
  for (int i = 0; i < 3; i++) upd->checkUpdate(true);
  app->RunPending();
  // The gate has to open before settle, which waits for the very fetch that is held by it.
  gate.unlock();
  ASSERT_TRUE(settle());
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(countActivity("info|Checking for updates…"), 1u);
  // The answer sits on the settings window, not behind it on the main window.
  EXPECT_EQ(top(), nullptr);
  auto onSettings = ui->settingsWin->GetCanvas().TopOverlay();
  ASSERT_TRUE(onSettings);
  EXPECT_TRUE(has(texts(onSettings), "Update check failed: HTTP 404"));
  dismissDialogs(*ui->settingsWin);
  EXPECT_EQ(ui->settingsWin->GetCanvas().TopOverlay(), nullptr) << "one answer only";

  // Once it is over, the next click checks again.
  upd->checkUpdate(true);
  ASSERT_TRUE(settle());
  // Two fetches in total: the held one and this one. The gate is free by now, so the second passes
  // straight through.
  EXPECT_EQ(fetches.load(), 2);
}

TEST_F(UpdateTest, SkippedAndReportedVersionsStayQuietForAutomaticChecks) {
  // Without an installer address nothing is downloaded, so the release goes straight to the dialog
  // and its button reads Download.
  publish("4.3.4", "", "", "Faster sending");
  check(false);
  EXPECT_EQ(activity(), std::vector<std::string>{"warn|Version 4.3.4 is available (you have 4.3.3)"});
  EXPECT_EQ(notices, std::vector<std::string>{"Tandril update available | 4.3.4 is out — open the main window to update"});
  auto t = dialogTexts();
  for (const char* want : {"Update available", "Tandril 4.3.4 is out — you're on 4.3.3.", "What's new:",
                                  "Faster sending", "[Skip this version]", "[Later]", "[Download]"})
    EXPECT_TRUE(has(t, want)) << want;
  EXPECT_FALSE(has(t, "This update is required — the old version no longer works properly."));
  EXPECT_TRUE(downloads.empty());
  // Later stores nothing; the next automatic check stays quiet, a manual one shows again.
  ASSERT_TRUE(tapDialog("Later"));
  EXPECT_FALSE(dialogShown());
  // The version was reported once in this run, and that alone silences the automatic check: Later
  // has stored nothing in the config.
  check(false);
  EXPECT_FALSE(dialogShown());
  EXPECT_EQ(notices.size(), 1u);
  check(true);
  EXPECT_TRUE(dialogShown());
  EXPECT_EQ(notices.size(), 1u);
  ASSERT_TRUE(tapDialog("Skip this version"));
  EXPECT_FALSE(dialogShown());
  // Skipping has to outlive the client, so it is read back from the stored config and not from
  // memory.
  EXPECT_EQ(LoadConfig().SkipUpdate, "4.3.4");

  // After a restart the skipped version stays quiet too; a manual check still reports it.
  ui.reset();
  files.reset();
  upd.reset();
  // The new updater has no memory of having reported 4.3.4. What keeps the next automatic check
  // quiet is SkipUpdate from the loaded config.
  makeFiles(LoadConfig());
  seams();
  check(false);
  EXPECT_TRUE(activity().empty());
  EXPECT_FALSE(dialogShown());
  check(true);
  EXPECT_TRUE(dialogShown());
}

// The full path with nothing in its way: fetch, one download, one installer run with the release's
// checksum, then quit. No dialog appears, as there is nothing left to ask.
TEST_F(UpdateTest, AReadyInstallerIsInstalledAutomaticallyOnceAndTheClientQuits) {
  publish("4.3.4", kInstaller);
  check(false);
  EXPECT_EQ(downloads, std::vector<std::string>{"4.3.4"});
  EXPECT_EQ(installs, std::vector<std::string>{"/cache/Tandril-4.3.4-setup.exe sha-4.3.4"});
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(dialogShown());
  // The newest line comes first, so the sequence of events reads from the bottom up: available,
  // downloading, downloaded, installing.
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "info|Installing the update — Tandril will reopen when done…",
                            "warn|Version 4.3.4 downloaded, updating automatically (your Mac may ask for your password)",
                            "info|Downloading version 4.3.4 in the background…",
                            "warn|Version 4.3.4 is available (you have 4.3.3)"}));
  EXPECT_EQ(notices.back(),
            "Tandril update available | Version 4.3.4 downloaded, updating automatically (your Mac may ask for your "
            "password)");
}

TEST_F(UpdateTest, InstallerOutcomes) {
  publish("4.3.4", kInstaller);
  // Refused at the elevation prompt: a line, nothing else, and no second automatic try.
  installErr = errInstallCanceled;
  check(false);
  EXPECT_EQ(activity().front(), "info|Update canceled — staying on the current version");
  EXPECT_FALSE(dialogShown());
  EXPECT_EQ(quits, 0);
  // The automatic try has been used up and the file is still there, so the manual check neither
  // installs nor downloads again; both counts stay at 1.
  check(true);  // a manual check shows the dialog with the ready installer
  EXPECT_EQ(installCount(), 1u);
  EXPECT_EQ(downloadCount(), 1u);
  EXPECT_TRUE(has(dialogTexts(), "[Update now]"));

  // Update now fails otherwise: a warning and the download page.
  installErr = base::Error("ShellExecute 31: no association");
  ASSERT_TRUE(tapDialog("Update now"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(activity().front(),
            "warn|Automatic install failed (ShellExecute 31: no association) — opened the download page instead");
  EXPECT_EQ(opened, std::vector<std::string>{kInstaller});
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateTest, AFailedAutomaticInstallShowsTheDialogAndAFailedDownloadOffersTheDownload) {
  publish("4.3.5", "https://dl.example.com/Tandril-4.3.5-setup.exe");
  installErr = base::Error("ShellExecute 31: no association");
  check(false);
  EXPECT_EQ(installCount(), 1u);
  EXPECT_TRUE(has(dialogTexts(), "[Update now]"));
  EXPECT_TRUE(has(dialogTexts(),
                  "Tandril 4.3.5 is downloaded (you have 4.3.3). Click \"Update now\" to install it; Tandril reopens "
                  "when done."));
  // A failure of the automatic install falls back to the dialog. The download page opens after a
  // failed Update now, which the user has pressed, and not unasked.
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(tapDialog("Later"));

  // A higher version is needed here: 4.3.5 has been reported, and an automatic check would keep
  // quiet about it.
  publish("4.3.6", "https://dl.example.com/Tandril-4.3.6-setup.exe");
  downloadErr = base::Error("checksum mismatch");
  check(false);
  EXPECT_EQ(countActivity("warn|Update download failed (checksum mismatch) — use Download to install manually"), 1u);
  EXPECT_TRUE(has(dialogTexts(), "[Download]"));
  // The failed download left no file to run, so the count is still that of 4.3.5.
  EXPECT_EQ(installCount(), 1u);
  ASSERT_TRUE(tapDialog("Download"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://dl.example.com/Tandril-4.3.6-setup.exe"});
  EXPECT_FALSE(dialogShown());
}

TEST_F(UpdateTest, AMandatoryReleaseIsReportedEveryTimeAndInstalledByItselfOnce) {
  // The minimum 4.4 is above the running 4.3.3, which makes the release required and takes the
  // Skip button away.
  publish("4.4.0", "https://dl.example.com/Tandril-4.4.0-setup.exe", "4.4");
  installErr = base::Error("ShellExecute 31: no association");
  check(false);
  EXPECT_EQ(installCount(), 1u);
  auto t = dialogTexts();
  EXPECT_TRUE(has(t, "This update is required — the old version no longer works properly."));
  EXPECT_FALSE(has(t, "[Skip this version]"));
  ASSERT_TRUE(tapDialog("Later"));
  // An ordinary release would stay quiet after its first report. A required one comes back at each
  // check, though without another automatic install, as that has been tried once.
  for (int i = 0; i < 2; i++) {
    check(false);
    EXPECT_TRUE(dialogShown()) << i;
    ASSERT_TRUE(tapDialog("Later"));
  }
  EXPECT_EQ(installCount(), 1u);
  EXPECT_EQ(downloadCount(), 1u);  // the ready installer is reused
  // Once for the first check and once for each of the two in the loop.
  EXPECT_EQ(countActivity("warn|Version 4.4.0 is available (you have 4.3.3)"), 3u);
  EXPECT_EQ(notices.size(), 1u + 2u);  // the automatic install's, then one per later check
}

TEST_F(UpdateTest, AMandatoryReleaseSkippedBeforeIsShownButNeverInstalledByItself) {
  // The skip is put straight into the config, because the dialog of a required release has no
  // button for it. It cannot silence such a release, but it does hold back the automatic install.
  ui->cfg.SkipUpdate = "4.4.0";
  publish("4.4.0", "https://dl.example.com/Tandril-4.4.0-setup.exe", "4.4");
  check(false);
  EXPECT_TRUE(dialogShown());
  EXPECT_EQ(installCount(), 0u);
}

TEST_F(UpdateTest, ABusyTransferPostponesTheInstallationOneAnnouncementAtATime) {
  std::optional<base::TimePoint> lastActive;
  // Replaces the pane's answer about its last activity, so the test sets how long transfers have
  // been idle without having any rows.
  ui->panes.xferLastActive = [&] { return lastActive; };
  publish("4.3.4", kInstaller);
  // A transfer counts as busy for less than 120 s after its last news, so 119 s is just inside and
  // the install is put off by a minute.
  lastActive = clock.Now() - 119s;
  check(false);
  EXPECT_EQ(installCount(), 0u);
  EXPECT_TRUE(upd->postponed());
  // More checks while busy wait with the first: one announcement when the minute is up.
  lastActive = clock.Now();
  upd->announceUpdate(rel, "/cache/Tandril-4.3.4-setup.exe", false);
  upd->announceUpdate(rel, "/cache/Tandril-4.3.4-setup.exe", false);
  // The first postponement is due 60 s after the check, and the two announcements above must not
  // have moved it or added their own.
  clock.Advance(59s);
  ASSERT_TRUE(settle());
  EXPECT_EQ(installCount(), 0u);
  clock.Advance(1s);  // the row is 60 s idle: still busy, once more
  ASSERT_TRUE(settle());
  EXPECT_EQ(installCount(), 0u);
  EXPECT_TRUE(upd->postponed());
  // The second wait ends here, with lastActive 120 s in the past. That is the limit itself, and it
  // no longer counts as busy.
  clock.Advance(60s);  // 120 s idle: not busy any more
  ASSERT_TRUE(pump([&] { return installCount() == 1; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(installCount(), 1u);
  EXPECT_FALSE(upd->postponed());
  // No second announcement follows the installation.
  EXPECT_FALSE(dialogShown());
  // The announcements that waited all ended in a single one. Had each kept its own timer, there
  // would be three notices here.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(countActivity("warn|Version 4.3.4 downloaded, updating automatically (your Mac may ask for your password)"),
            1u);
}

TEST_F(UpdateTest, IdleOrFinishedRowsAreNotBusy) {
  std::optional<base::TimePoint> lastActive;
  ui->panes.xferLastActive = [&] { return lastActive; };
  // No value means no unfinished row, which is different from a row that has been idle for long,
  // but neither holds up an install.
  EXPECT_FALSE(upd->transferBusy());
  lastActive = clock.Now() - 119s;
  EXPECT_TRUE(upd->transferBusy());
  lastActive = clock.Now() - 120s;
  EXPECT_FALSE(upd->transferBusy());
  lastActive.reset();  // every row finished
  EXPECT_FALSE(upd->transferBusy());
}

TEST_F(UpdateTest, AManualCheckDuringADownloadWaitsForIt) {
  std::mutex gate;
  gate.lock();
  upd->download = [&](const base::Context&, const ReleaseInfo& r) -> base::Result<std::filesystem::path> {
    std::lock_guard<std::mutex> l(gate);
    return std::filesystem::path("/cache/Tandril-" + r.Version + "-setup.exe");
  };
  publish("4.3.4", kInstaller);
  // With a failing installer the client does not quit, and the dialog that follows shows that the
  // announcement took place.
  installErr = base::Error("no");
  upd->checkUpdate(false);
  ASSERT_TRUE(pump([&] { return upd->updateDownloading; }));
  upd->checkUpdate(true);
  // The second line proves that the manual check has its release and has met the running download.
  // Testing for the dialog any earlier would pass without showing anything.
  ASSERT_TRUE(pump([&] { return countActivity("warn|Version 4.3.4 is available (you have 4.3.3)") == 2; }));
  EXPECT_FALSE(dialogShown());
  gate.unlock();
  ASSERT_TRUE(settle());
  // The download announces for the check that started it.
  EXPECT_EQ(installCount(), 1u);
  EXPECT_TRUE(dialogShown());
}

TEST_F(UpdateTest, TheDownloadPageOpensOnlyForHttpsAddresses) {
  // The address is handed to the system's opener, which would start whatever program is registered
  // for a scheme, so https alone is let through. Case does not matter, and "https:relative" is
  // refused because it names no host.
  struct Case {
    std::string page;
    bool opens;
  } cases[] = {
      {"https://example.com/releases", true},  {"HTTPS://example.com/r", true},
      {"http://example.com/releases", false},  {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},          {"ms-settings:network", false},
      {"https:relative", false},               {"not a url", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    ReleaseInfo r;
    r.Version = "4.3.4";
    r.Page = c.page;
    upd->openDownloadPage(r);
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.page;
    // The rule is tested by itself as well as through openDownloadPage, so the two cannot come to
    // differ.
    EXPECT_EQ(openableURL(c.page), c.opens) << c.page;
  }
  // Without an installer or a page: the web site.
  opened.clear();
  ReleaseInfo none;
  none.Version = "4.3.4";
  upd->openDownloadPage(none);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], none.DownloadURL());
}

// Download with no browser to open the page: the address is shown on the main window.
TEST_F(UpdateTest, ADownloadPageThatNoBrowserOpensIsShownAsItsAddress) {
  upd->openURL = [](const std::string&) { return base::Error("xdg-open: exit status 3"); };
  ReleaseInfo r;
  r.Version = "4.3.4";
  r.Page = "https://example.com/releases";
  upd->openDownloadPage(r);
  auto top = ui->win->GetCanvas().TopOverlay();
  ASSERT_TRUE(top);
  std::string shown;
  // The address may be part of a longer sentence in the dialog, so the texts are joined and
  // searched instead of compared one by one.
  for (const auto& t : texts(top)) shown += t + "\n";
  EXPECT_NE(shown.find("https://example.com/releases"), std::string::npos) << shown;
  EXPECT_NE(shown.find("No browser could be opened"), std::string::npos) << shown;
}

TEST_F(UpdateTest, ANewAnnouncementReplacesTheOpenDialog) {
  // The release is required so that the second automatic check announces it again; an ordinary one
  // would stay quiet and leave the first dialog open.
  publish("4.4.0", "", "4.4");
  check(false);
  // lock() gives an owning pointer, which keeps the first dialog alive after it is replaced. Its
  // state can still be read, and the second cannot be placed at the same address.
  auto first = upd->dialog.lock();
  check(false);
  auto second = upd->dialog.lock();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->Shown());
  EXPECT_TRUE(second->Shown());
}

}  // namespace
}  // namespace tandril::filestest
