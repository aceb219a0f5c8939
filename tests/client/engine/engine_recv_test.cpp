// The receive path: what a complete item does to the clipboard, the receive folder, the
// reports and the acknowledgement, and what it refuses.
#include "client/engine/engine_recv.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>

#include "base/crypto.h"
#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

nlohmann::json okAck(uint64_t id) { return nlohmann::json::parse(text(ackFrame(id, true, ""))); }
nlohmann::json failAck(uint64_t id, const std::string& why) {
  return nlohmann::json::parse(text(ackFrame(id, false, why)));
}

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

using ReceivePath = SyncFixture;

TEST_F(ReceivePath, ImageGoesOnTheClipboardInEveryFormWithTheMarks) {
  const Bytes img = png(smooth(120, 80));
  receive(KindImage, flagRouted, 7, img);

  const std::vector<std::string> want = {"PNG", "17", "8", "ExcludeClipboardContentFromMonitorProcessing",
                                         "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};
  auto names = formatNames();
  for (const auto& w : want) EXPECT_NE(std::find(names.begin(), names.end(), w), names.end()) << w;
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(7)});

  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);  // small: no start or progress reports
  const Event& ev = evs[0];
  EXPECT_EQ(ev.Kind, EvReceived);
  EXPECT_EQ(ev.ID, 7u);
  EXPECT_EQ(ev.ItemKind, KindImage);
  EXPECT_EQ(ev.Bytes, int64_t(img.size()));
  EXPECT_EQ(ev.Percent, 100);
  EXPECT_EQ(ev.Text, "PNG");
  EXPECT_EQ(ev.Preview, "PNG");
  EXPECT_EQ(ev.Width, 120);
  EXPECT_EQ(ev.Height, 80);
  ASSERT_TRUE(ev.Data);
  EXPECT_EQ(*ev.Data, img);

  auto recent = e->recent.items();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_FALSE(recent[0].Sent);
  EXPECT_EQ(recent[0].Name, "PNG");
  // The image now counts as received: copying it back is an echo.
  EXPECT_TRUE(e->recvLog.seen(payloadDigest(KindImage, img)));
}

// An image is an echo here only when it matches a picture this device sent: a re-copy of a
// picture received before (say once compressed, now exact) is applied, a picture this
// device sent coming back re-encoded is refused.
TEST_F(ReceivePath, AnImageIsAnEchoOnlyOfAPictureThisDeviceSent) {
  const Image pic = smooth(160, 120);
  const Bytes exact = png(pic), lossy = *encodeJPEG(pic, 85);
  auto pngOnClipboard = [&]() -> std::optional<Bytes> {
    for (platform::ClipFormat f : shared->Formats())
      if (shared->FormatName(f) == "PNG") return shared->Data(f);
    return std::nullopt;
  };

  receive(KindImage, flagRouted, 7, lossy);
  receive(KindImage, flagRouted, 8, exact);
  EXPECT_TRUE(pngOnClipboard() == exact) << "the exact copy replaces the lossy one";
  auto evs = events();
  EXPECT_EQ(count(evs, EvReceived), 2u);
  EXPECT_EQ(count(evs, EvWarn), 0u);
  EXPECT_EQ(acks(), (std::vector<nlohmann::json>{okAck(7), okAck(8)}));

  const Image mine = smooth(160, 120, 40);
  const Bytes sent = png(mine);
  e->picLog.add({imagePrint(sent)}, {payloadDigest(KindImage, sent)});
  receive(KindImage, flagRouted, 9, *encodeJPEG(mine, 85));
  EXPECT_TRUE(pngOnClipboard() == exact) << "this device's picture re-encoded stays off the clipboard";
  evs = events();
  EXPECT_EQ(count(evs, EvReceived), 0u);
  EXPECT_EQ(count(evs, EvWarn), 1u);
}

TEST_F(ReceivePath, WithoutTheMarkSettingTheMarksStayOff) {
  Config cfg = DefaultConfig();
  cfg.RecvDir = recvDir.string();
  cfg.MarkReceivedClip = false;
  e->seams.setMarkReceived = [](bool on) { setMarkReceived(on); };
  e->SetPrefs(cfg);
  receive(KindImage, 0, 8, png(smooth(40, 30)));
  auto names = formatNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "PNG"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CanUploadToCloudClipboard"), names.end());
  EXPECT_TRUE(acks().empty());  // a broadcast is not acknowledged
}

struct refusal {
  std::string name;
  std::function<void(SyncFixture&, Engine&)> setup;  // on a fresh world
  uint8_t kind;
  Bytes payload;
  std::string reason;
  std::string logKey;
};

TEST_F(ReceivePath, RefusedItemsAreAcknowledgedWithTheirReason) {
  const Bytes img = png(smooth(64, 48));
  const std::vector<refusal> cases = {
      {"text", {}, KindText, Bytes{'h', 'i'}, "notext", "engine.textrecv"},
      {"paused", [](SyncFixture&, Engine& e) { e.SetPaused(true); }, KindImage, img, "paused", "engine.paused"},
      {"this device only sends",
       [](SyncFixture& f, Engine& e) {
         Config c = DefaultConfig();
         c.RecvDir = f.recvDir.string();
         c.CompressImages = false;
         c.Mode = "send";
         e.SetPrefs(c);
       },
       KindImage, img, "ignored", "engine.sendonly"},
      {"not an image", {}, KindImage, bytesOf(3000, 7, 1), "decrypt", "engine.badimage"},
      {"not taking part",
       [](SyncFixture&, Engine& e) {
         e.SetRolesDuplex({1}, {2}, false);
         e.SetMyDevice(3);
       },
       KindImage, img, "ignored", "engine.notpart.recv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case: flags and logs of one case must not leak into the next.
    struct run : ReceivePath {
      void TestBody() override {}
    } w;
    w.SetUp();
    if (c.setup) c.setup(w, *w.e);
    w.receive(c.kind, flagRouted, 21, c.payload);
    w.receive(c.kind, flagRouted, 22, c.payload);
    EXPECT_EQ(w.acks(), (std::vector<nlohmann::json>{failAck(21, c.reason), failAck(22, c.reason)}));
    auto evs = w.events();
    EXPECT_EQ(count(evs, EvReceived), 0u);
    EXPECT_EQ(countText(evs, T(c.logKey)), c.logKey == "engine.badimage" ? 2u : 1u);  // warn-once keys once
    EXPECT_TRUE(w.shared->Formats().empty());
    w.TearDown();
  }
}

TEST_F(ReceivePath, ABrokenPayloadIsRefusedAsUndecryptable) {
  // Sealed under another key.
  feed(framesOf(KindImage, flagRouted, 31, png(smooth(30, 30)), boxOf(9)));
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{failAck(31, "decrypt")});
  // Every chunk opens, but the whole does not match the digest its frames announce.
  const Bytes body = bytesOf(100, 3, 1);
  Digest wrong{};
  wrong[0] = 1;
  auto f = buildFrame(*a.box, KindImage, flagRouted, 32, 0, 1, body.size(), wrong, body);
  ASSERT_TRUE(f.ok());
  reader->onFrame(std::move(f).value());
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{failAck(32, "digest")});
  auto evs = events();
  EXPECT_EQ(countText(evs, T("engine.undecrypt")), 2u);
  EXPECT_EQ(count(evs, EvReceived), 0u);
  EXPECT_TRUE(shared->Formats().empty());
}

TEST_F(ReceivePath, ALargeFileReportsItsStartAndProgressThenIsSaved) {
  const Bytes content = bytesOf(1 << 20, 5, 3);
  const Bytes payload = filePayload("report.pdf", content);
  auto frames = framesOf(KindFile, flagRouted, 41, payload);
  ASSERT_EQ(frames.size(), 17u);
  feed(frames);
  auto evs = events();
  ASSERT_EQ(evs.size(), 18u);
  EXPECT_EQ(evs[0].Kind, EvRecvStart);
  EXPECT_EQ(evs[0].Bytes, int64_t(payload.size()));
  EXPECT_EQ(evs[0].Text, "report.pdf");
  for (size_t i = 1; i <= 16; i++) EXPECT_EQ(evs[i].Kind, EvRecvProgress) << i;
  EXPECT_EQ(evs[16].Percent, 99);
  const Event& done = evs[17];
  EXPECT_EQ(done.Kind, EvRecvFile);
  EXPECT_EQ(done.Percent, 100);
  EXPECT_EQ(done.Bytes, int64_t(content.size()));
  EXPECT_EQ(done.Text, "report.pdf");
  EXPECT_TRUE(done.PasteOK);
  EXPECT_FALSE(done.Batch);
  EXPECT_EQ(fs::path(done.Path), recvDir / "report.pdf");
  EXPECT_EQ(readFile(done.Path), content);
  EXPECT_EQ(formatNames(), (std::vector<std::string>{"15", "Preferred DropEffect",
                                                      "ExcludeClipboardContentFromMonitorProcessing",
                                                      "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"}));
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(41)});
}

// Two large files whose frames arrive interleaved on one connection, each beyond what the
// connection lets wait between its reader and its digests and writers: both arrive whole,
// piece for piece, and so does a third after them, whose pieces go through the storage the
// first two left.
TEST_F(ReceivePath, LargeFilesBeyondTheConnectionsBudgetArriveWholeSideBySide) {
  struct file {
    const char* name;
    size_t size;
    uint64_t id;
    uint8_t flags;
    Bytes content;
  } files[] = {{"one.bin", (9u << 20) + 17, 71, flagRouted, {}},
               {"two.bin", (9u << 20) - 70000, 72, flagRouted | flagBatch, {}},
               {"three.bin", (3u << 20) + 1000, 73, flagRouted, {}}};
  std::vector<std::vector<Bytes>> frames;
  for (auto& f : files) {
    f.content.resize(f.size);
    ASSERT_FALSE(base::RandomFill(f.content));
    frames.push_back(framesOf(KindFile, f.flags, f.id, filePayload(f.name, f.content)));
  }
  for (size_t i = 0; i < std::max(frames[0].size(), frames[1].size()); i++)
    for (size_t k = 0; k < 2; k++)
      if (i < frames[k].size()) reader->onFrame(Bytes(frames[k][i]));
  feed(frames[2]);
  EXPECT_EQ(acks(), (std::vector<nlohmann::json>{okAck(72), okAck(71), okAck(73)}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(readFile(recvDir / f.name) == f.content);
  }
}

TEST_F(ReceivePath, TheSameFileTwiceIsSavedOnce) {
  const Bytes content = bytesOf(5000, 1, 0);
  receive(KindFile, flagRouted, 51, filePayload("a.txt", content));
  receive(KindFile, flagRouted, 52, filePayload("renamed.txt", content));
  auto evs = events();
  ASSERT_EQ(count(evs, EvRecvFile), 2u);
  const std::string first = (recvDir / "a.txt").string();
  EXPECT_EQ(countText(evs, Tf("engine.recvdup.file", first)), 1u);
  EXPECT_EQ(evs.back().Path, first);
  EXPECT_EQ(savedFiles().size(), 1u);
  EXPECT_EQ(acks(), (std::vector<nlohmann::json>{okAck(51), okAck(52)}));

  // Once the first copy is gone, the content is saved again.
  fs::remove(first);
  receive(KindFile, 0, 53, filePayload("a.txt", content));
  EXPECT_EQ(savedFiles().size(), 1u);
  EXPECT_EQ(readFile(first), content);
}

// The files of one copied list arrive one by one; the clipboard offers them all, each
// pasted as it comes.
TEST_F(ReceivePath, FilesOfOneListArrivingInTurnAreOfferedTogether) {
  receive(KindFile, flagRouted, 54, filePayload("one.txt", bytesOf(100, 3, 1)));
  clock.Advance(std::chrono::seconds(2));
  receive(KindFile, flagRouted, 55, filePayload("two.txt", bytesOf(200, 5, 2)));
  auto evs = events();
  ASSERT_EQ(count(evs, EvRecvFile), 2u);
  for (const Event& ev : evs) {
    if (ev.Kind == EvRecvFile) {
      EXPECT_TRUE(ev.PasteOK) << ev.Text;
    }
  }
  using namespace platform;  // CF_HDROP, which windows.h makes a macro
  auto drop = shared->Data(CF_HDROP);
  ASSERT_TRUE(drop);
  EXPECT_EQ(hdropNames(*drop), (std::vector<std::string>{(recvDir / "one.txt").string(), (recvDir / "two.txt").string()}));
}

TEST_F(ReceivePath, ABatchFileIsSavedUnderItsPathAndNotPutOnTheClipboard) {
  const Bytes content = bytesOf(300, 9, 9);
  receive(KindFile, flagBatch | flagRouted, 61, filePayload("photos/../2024//b.jpg", content));
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvRecvFile);
  EXPECT_TRUE(evs[0].Batch);
  EXPECT_EQ(evs[0].Text, "photos/2024/b.jpg");
  EXPECT_EQ(readFile(recvDir / "photos" / "2024" / "b.jpg"), content);
  EXPECT_TRUE(shared->Formats().empty());
  EXPECT_TRUE(e->recent.items().empty());
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(61)});
}

// A burst of small files while the writer takes nothing from the control queue: every
// receipt waits for it, past the queue's capacity, and the reader never blocks.
TEST_F(ReceivePath, EveryReceiptOfABurstWaitsForAWriterHeldBack) {
  constexpr uint64_t kFiles = 1000;
  for (uint64_t i = 1; i <= kFiles; i++)
    receive(KindFile, flagBatch | flagRouted, i, filePayload("burst/" + std::to_string(i) + ".bin", bytesOf(64, 1, uint8_t(i))));
  std::vector<nlohmann::json> want;
  for (uint64_t i = 1; i <= kFiles; i++) want.push_back(okAck(i));
  EXPECT_EQ(acks(), want);
  EXPECT_EQ(savedFiles().size(), kFiles);
}

// Frames recorded and played again are not taken again: not on the same connection, not
// on a later one, not after a restart, which reads the record's file. Within the run
// their last frames are answered again alike, on any connection (a sender whose
// connection broke before the receipt reached it sends the transfer again whole, and the
// receipt may have been lost with that connection or with the relay); after a restart,
// which gave no answer yet, none is given.
// The same content sent again under a new id, as every send and resend is, is answered.
TEST_F(ReceivePath, ReplayedFramesAreNotTakenAgainAndAnsweredAsBeforeInTheRun) {
  const fs::path file = recvDir.parent_path() / (recvDir.filename().string() + "-ids");
  ASSERT_FALSE(e->finished.Open(file, clock.WallNow()));
  const Bytes img = png(smooth(40, 40));
  const auto frames = framesOf(KindImage, flagRouted, 141, img);
  const auto fileFrames = framesOf(KindFile, flagRouted, 142, filePayload("a.txt", bytesOf(5 * 65536, 3, 3)));
  const auto textFrames = framesOf(KindText, flagRouted, 144, bytesOf(10, 1, 1));
  feed(frames);
  feed(fileFrames);
  feed(textFrames);
  const std::vector<nlohmann::json> answers = {okAck(141), okAck(142), failAck(144, "notext")};
  EXPECT_EQ(acks(), answers);
  EXPECT_EQ(count(events(), EvReceived), 1u);
  ASSERT_EQ(savedFiles().size(), 1u);

  struct Case {
    const char* what;
    std::function<void()> before;
    bool answered;
  } cases[] = {
      {"the same connection", [] {}, true},
      {"a later connection", [&] { reader = std::make_unique<frameReader>(*e, a); }, true},
      {"after a restart", [&] {  // Open forgets what it held and reads the file
         ASSERT_FALSE(e->finished.Open(file, clock.WallNow()));
         reader = std::make_unique<frameReader>(*e, a);
       }, false},
      {"an hour later", [&] { clock.Advance(std::chrono::hours(1)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    feed(frames);
    feed(fileFrames);
    feed(textFrames);
    if (c.answered)
      EXPECT_EQ(acks(), answers);
    else
      EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(savedFiles().size(), 1u);
  }
  receive(KindImage, flagRouted, 143, img);
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(143)});
  std::error_code ec;
  fs::remove(file, ec);
}

TEST_F(ReceivePath, ContentThisDeviceJustSentIsTakenButNotApplied) {
  const Bytes img = png(smooth(50, 50));
  ASSERT_TRUE(e->noteOutgoing(KindImage, img));
  receive(KindImage, flagRouted, 71, img);
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(71)});
  EXPECT_EQ(countText(events(), T("engine.loopdrop")), 1u);
  EXPECT_TRUE(shared->Formats().empty());
}

TEST_F(ReceivePath, NotTakingPartAppliesWhatARoutingRelayRoutedHere) {
  e->SetRolesDuplex({1}, {2}, false);
  e->SetMyDevice(3);
  e->serverRoutes = true;
  receive(KindImage, flagRouted, 81, png(smooth(20, 20)));
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(81)});
  EXPECT_EQ(count(events(), EvReceived), 1u);
}

}  // namespace
}  // namespace tandril::synctest

namespace tandril::synctest {
namespace {

using ReceiveFaults = SyncFixture;

TEST_F(ReceiveFaults, AnotherKeyIsReportedOncePerTransfer) {
  const Bytes big = bytesOf(3 * 65536 + 10, 7, 7);
  feed(framesOf(KindImage, flagRouted, 91, big, boxOf(9)));
  feed(framesOf(KindImage, flagRouted, 92, big, boxOf(9)));
  EXPECT_EQ(acks(), (std::vector<nlohmann::json>{failAck(91, "decrypt"), failAck(92, "decrypt")}));
  EXPECT_EQ(countText(events(), T("engine.undecrypt")), 2u);
}

// Pieces arriving out of turn beyond what the connection holds for them drop the item: the
// warning says so (not another key), and the receipt tells the sender it could not be
// checked here.
TEST_F(ReceiveFaults, PiecesTooFarOutOfTurnAreToldApartFromAnotherKey) {
  // 66 pieces, all but the first: the 65th waiting for its turn passes the connection's room.
  const Bytes big = bytesOf(66 * chunkSize, 3, 1);
  std::vector<Bytes> frames = framesOf(KindFile, flagRouted, 95, big);
  ASSERT_EQ(frames.size(), 66u);
  feed(std::vector<Bytes>(frames.begin() + 1, frames.end()));
  EXPECT_EQ(acks(), std::vector<nlohmann::json>{failAck(95, "decrypt")});
  const auto evs = events();
  EXPECT_EQ(countText(evs, T("engine.undecrypt")), 0u);
  std::vector<const Event*> warned;
  for (const Event& ev : evs)
    if (ev.Kind == EvWarn) warned.push_back(&ev);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]->Key, "engine.outoforder");
  EXPECT_EQ(warned[0]->Text, T("engine.outoforder"));
  EXPECT_TRUE(savedFiles().empty());
}

TEST_F(ReceiveFaults, AMalformedFilePayloadIsAcknowledgedAsFailed) {
  const Bytes truncated = {0x00, 0x20, 'a', 'b'};  // names 32 bytes, holds 2
  receive(KindFile, flagRouted, 93, truncated);
  receive(KindFile, flagBatch | flagRouted, 94, Bytes{0x01});
  EXPECT_EQ(acks(), (std::vector<nlohmann::json>{failAck(93, "decrypt"), failAck(94, "decrypt")}));
  EXPECT_EQ(countText(events(), T("engine.undecrypt")), 2u);
  EXPECT_TRUE(savedFiles().empty());
}

// A batch path too deep for the receive folder is a failed save, refused before anything is
// made on disk: held in memory or streamed to disk as it arrives.
TEST_F(ReceiveFaults, ABatchPathTooDeepIsRefusedBeforeTheDisk) {
  std::string deep;
  for (int i = 0; i < 20000; i++) deep += "d/";
  deep += "f.bin";
  struct Case {
    const char* what;
    size_t size;
    uint64_t id;
  } cases[] = {{"small", 100, 131}, {"large", 5 * 65536, 132}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events();
    receive(KindFile, flagBatch | flagRouted, c.id, filePayload(deep, bytesOf(c.size, 3, 1)));
    EXPECT_EQ(acks().back(), failAck(c.id, "save"));
    auto evs = events();
    ASSERT_EQ(count(evs, EvError), 1u);
    const auto err = std::find_if(evs.begin(), evs.end(), [](const Event& ev) { return ev.Kind == EvError; });
    EXPECT_NE(err->Text.find("path too long"), std::string::npos) << err->Text.substr(0, 200);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(recvDir), {}), 0) << "no folder made";
  }
}

// Sealed frames of a payload whose frames announce another digest: every chunk opens,
// the whole does not match.
std::vector<Bytes> wrongDigestFrames(const Box& box, uint8_t flags, uint64_t id, const Bytes& payload) {
  Digest wrong{};
  wrong[0] = 1;
  std::vector<Bytes> out;
  const uint32_t n = chunkCount(payload.size());
  for (uint32_t i = 0; i < n; i++) {
    const size_t lo = size_t(i) * chunkSize, hi = std::min(payload.size(), lo + chunkSize);
    out.push_back(buildFrame(box, KindFile, flags, id, i, n, payload.size(), wrong,
                             std::span(payload).subspan(lo, hi - lo))
                      .value());
  }
  return out;
}

// The entries under dir that a user sees. Windows writes no file unnamed: there a file on
// its way is a hidden ".<name>.<tag>.part" spool, which is passed over.
size_t shownEntries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) {
#ifdef _WIN32
    const std::wstring name = e.path().filename().wstring();
    const DWORD attrs = ::GetFileAttributesW(e.path().c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN) && name.starts_with(L".") &&
        name.ends_with(L".part"))
      continue;
#endif
    ++n;
  }
  return n;
}

// Large files go to disk while their pieces arrive, yet under no name until the whole has
// passed its checks: a digest that fails at the end, or a loop-guard refusal, leaves
// nothing in the receive folder.
TEST_F(ReceiveFaults, AFileIsNamedOnlyOnceItsChecksPass) {
  const Bytes content = bytesOf(5 * 65536 + 123, 7, 1);
  for (uint8_t flags : {uint8_t(flagRouted), uint8_t(flagBatch | flagRouted)}) {
    SCOPED_TRACE(int(flags));
    const Bytes payload = filePayload(flags & flagBatch ? "sub/big.bin" : "big.bin", content);
    auto bad = wrongDigestFrames(*a.box, flags, 101 + flags, payload);
    feed(std::vector<Bytes>(bad.begin(), bad.end() - 1));
    EXPECT_EQ(shownEntries(recvDir), 0u) << "nothing shows while receiving";
    feed({bad.back()});
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(recvDir), {}), 0) << "nothing stays";
    EXPECT_EQ(acks().back(), failAck(101 + flags, "digest"));
    EXPECT_EQ(count(events(), EvRecvFile), 0u);

    // The same content, sent by this device a moment ago: taken, not saved.
    e->sentLog.bump(flags & flagBatch ? payloadDigest(KindFile, payload) : contentDigest(KindFile, payload));
    receive(KindFile, flags, 111 + flags, payload);
    EXPECT_EQ(acks().back(), okAck(111 + flags));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(recvDir), {}), 0);
  }
  // And once nothing stands in the way, the file lands whole.
  receive(KindFile, flagRouted, 121, filePayload("other.bin", bytesOf(3 * 65536, 3, 2)));
  ASSERT_EQ(savedFiles().size(), 1u);
  EXPECT_EQ(readFile(recvDir / "other.bin"), bytesOf(3 * 65536, 3, 2));
}

// A large file of a length that nothing on the guard's record has is saved while its
// digest may still be taken, and its digest is on record (the receipt and the saved copy)
// once the frame is handled; a second copy of it then waits for its digest and is not
// saved again, unless the first is gone; content this device sent, recorded with its
// length, is taken but not saved.
TEST_F(ReceiveFaults, ALargeFileOfAFreshLengthIsSavedAheadOfItsDigestAndStillRecorded) {
  for (uint8_t flags : {uint8_t(flagRouted), uint8_t(flagBatch | flagRouted)}) {
    SCOPED_TRACE(int(flags));
    const bool batch = flags & flagBatch;
    const Bytes content = bytesOf(5 * 65536 + 7 + flags, 3, flags);
    const Bytes payload = filePayload(batch ? "sub/fresh.bin" : "fresh.bin", content);
    const Digest d = batch ? payloadDigest(KindFile, payload) : contentDigest(KindFile, payload);
    const int64_t digested = int64_t(batch ? payload.size() : content.size());
    const fs::path first = batch ? recvDir / "sub" / "fresh.bin" : recvDir / "fresh.bin";
    ASSERT_TRUE(e->incomingClear(digested));
    receive(KindFile, flags, 141 + flags, payload);
    EXPECT_EQ(acks().back(), okAck(141 + flags));
    EXPECT_EQ(readFile(first), content);
    EXPECT_TRUE(e->recvLog.seen(d));
    EXPECT_EQ(e->recentRecvFile(d), first);
    EXPECT_FALSE(e->checkOutgoing(d, digested)) << "an echo of it is refused, without waiting";

    receive(KindFile, flags, 151 + flags, payload);
    EXPECT_EQ(acks().back(), okAck(151 + flags));
    EXPECT_EQ(countText(events(), Tf("engine.recvdup.file", first.string())), 1u);
    fs::remove(first);
    receive(KindFile, flags, 161 + flags, payload);
    EXPECT_EQ(readFile(first), content);
    fs::remove_all(recvDir);
  }
  const Bytes sent = bytesOf(7 * 65536 + 1, 5, 9);
  e->countOutgoing(payloadDigest(KindFile, sent), int64_t(sent.size()));
  receive(KindFile, flagRouted, 171, filePayload("sent.bin", sent));
  EXPECT_EQ(acks().back(), okAck(171));
  EXPECT_EQ(countText(events(), T("engine.loopdrop")), 1u);
  EXPECT_FALSE(fs::exists(recvDir / "sent.bin"));
}

// The clipboard as the fixture has it, with a hook run after every file list it puts on.
struct hookedBackend : clipBackend {
  explicit hookedBackend(clipBackend& inner) : inner(inner) {}
  void Init() override { inner.Init(); }
  PollResult Poll() override { return inner.Poll(); }
  PickedImage ReadImage() override { return inner.ReadImage(); }
  base::Error WriteFiles(const std::vector<std::string>& paths, const std::vector<clipMark>& marks) override {
    base::Error err = inner.WriteFiles(paths, marks);
    if (afterFiles) afterFiles(paths);
    return err;
  }
  ImageWrite WriteImage(std::span<const uint8_t> data, const std::vector<clipMark>& marks) override {
    return inner.WriteImage(data, marks);
  }
  base::Error WriteText(std::span<const uint8_t> utf8, const std::vector<clipMark>& marks) override {
    return inner.WriteText(utf8, marks);
  }
  clipBackend& inner;
  std::function<void(const std::vector<std::string>&)> afterFiles;
};

struct HookedReceive : SyncFixture {
  void SetUp() override {
    SyncFixture::SetUp();
    clipOn(hooked);
  }
  hookedBackend hooked{native};
};

// A tool that rewrites a received file right after its paste: the next receipt of the
// same content is saved again, not answered by the altered file.
TEST_F(HookedReceive, AFileChangedRightAfterItsPasteIsNotTakenForTheReceivedCopy) {
  struct row {
    const char* name;
    size_t size;
  };
  uint64_t id = 181;
  for (const row& r : {row{"small.txt", 5000}, row{"large.bin", 5 * 65536 + 11}}) {
    SCOPED_TRACE(r.name);
    const Bytes content = bytesOf(r.size, 11, uint8_t(r.size));
    hooked.afterFiles = [](const std::vector<std::string>& paths) { fs::resize_file(paths.at(0), 10); };
    receive(KindFile, flagRouted, id, filePayload(r.name, content));
    hooked.afterFiles = nullptr;
    EXPECT_EQ(acks().back(), okAck(id));
    ASSERT_EQ(fs::file_size(recvDir / r.name), 10u);
    events();

    receive(KindFile, flagRouted, id + 1, filePayload(r.name, content));
    EXPECT_EQ(acks().back(), okAck(id + 1));
    auto evs = events();
    EXPECT_EQ(countText(evs, Tf("engine.recvdup.file", (recvDir / r.name).string())), 0u);
    ASSERT_EQ(count(evs, EvRecvFile), 1u);
    const auto got = std::find_if(evs.begin(), evs.end(), [](const Event& ev) { return ev.Kind == EvRecvFile; });
    EXPECT_NE(fs::path(got->Path), recvDir / r.name);
    EXPECT_EQ(readFile(got->Path), content);
    id += 2;
  }
}

// A fault between an early save and the end of its digest (here the paste throws) still
// puts the digest on record and lets the length go: later sends of that length do not wait
// for good.
TEST_F(HookedReceive, AFaultAfterAnEarlySaveStillRecordsItsDigestAndReleasesItsLength) {
  const Bytes content = bytesOf(6 * 65536 + 5, 13, 1);
  const Digest d = contentDigest(KindFile, filePayload("thrown.bin", content));
  const int64_t digested = int64_t(content.size());
  ASSERT_TRUE(e->incomingClear(digested));
  hooked.afterFiles = [](const std::vector<std::string>&) { throw std::runtime_error("clipboard fault"); };
  EXPECT_THROW(receive(KindFile, flagRouted, 191, filePayload("thrown.bin", content)), std::runtime_error);
  hooked.afterFiles = nullptr;
  ASSERT_FALSE(e->recvLog.mayHold(digested, 1000)) << "the length is held for good";
  EXPECT_TRUE(e->recvLog.seen(d));
  EXPECT_EQ(e->recentRecvFile(d), recvDir / "thrown.bin");
  EXPECT_TRUE(e->checkOutgoing(payloadDigest(KindFile, Bytes(content.size())), digested)) << "other content of that length goes";
}

// A full disk found while a large file arrives is reported after the other checks, with
// the save-failed text and receipt, and nothing half-written stays.
TEST_F(ReceiveFaults, AWriteFailureWhileArrivingFailsTheSaveAndLeavesNothing) {
  platform::FakeFileAccess files(clock);
  reader = std::make_unique<frameReader>(*e, a, files);
  const Bytes content = bytesOf(6 * 65536, 5, 5);
  for (uint8_t flags : {uint8_t(flagRouted), uint8_t(flagBatch | flagRouted)}) {
    SCOPED_TRACE(int(flags));
    const std::string name = flags & flagBatch ? "full-batch.bin" : "full.bin";
    files.FailWritesAfter(recvDir / name, 70000);
    receive(KindFile, flags, 131 + flags, filePayload(name, content));
    EXPECT_EQ(acks().back(), failAck(131 + flags, "save"));
    auto evs = events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, EvError);
    const std::string lead = T("engine.filesavefail");
    EXPECT_EQ(evs.back().Text.rfind(lead.substr(0, lead.find('%')), 0), 0u) << evs.back().Text;
    EXPECT_NE(evs.back().Text.find("No space left"), std::string::npos) << evs.back().Text;
    // What the window's row tells of it: the file, its size and the folder it was meant for.
    EXPECT_EQ(evs.back().ItemKind, KindFile);
    EXPECT_EQ(evs.back().Preview, name);
    EXPECT_EQ(evs.back().Bytes, int64_t(content.size()));
    EXPECT_EQ(fs::path(evs.back().Path), recvDir);
    EXPECT_NE(evs.back().Reason.find("No space left"), std::string::npos) << evs.back().Reason;
    EXPECT_EQ(count(evs, EvRecvFile), 0u);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(recvDir), {}), 0);
  }
  reader.reset();  // before the file layer it uses
}

struct BatchFolders : SyncFixture {
  void SetUp() override {
    SyncFixture::SetUp();
    reader = std::make_unique<frameReader>(*e, a, files);
  }
  void TearDown() override {
    reader.reset();  // before the file layer it uses
    SyncFixture::TearDown();
  }
  // A batch file of its own content; the path it was saved at ("" when it was not).
  std::string batchFile(const std::string& rel) {
    receive(KindFile, flagBatch | flagRouted, ++id, filePayload(rel, Bytes(rel.begin(), rel.end())));
    std::string path;
    for (const Event& ev : events())
      if (ev.Kind == EvRecvFile) path = ev.Path;
    EXPECT_EQ(acks(), std::vector<nlohmann::json>{okAck(id)}) << rel;
    if (!path.empty()) {
      EXPECT_EQ(text(readFile(path)), rel);
    }
    return path;
  }
  platform::FakeFileAccess files{clock};
  uint64_t id = 300;
};

// The folders of a batch are looked at, and made, once: the files after the first of a
// folder go there without a check.
TEST_F(BatchFolders, EachFolderIsCheckedOnceNotForEveryFile) {
  // Paths compared as paths: the saved ones have the system's separators.
  for (const std::string folder : {"a/b", "a/c", "d"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(fs::path(batchFile(folder + "/f0.bin")), recvDir / folder / "f0.bin");
    const int before = files.FolderChecks();
    for (int i = 1; i < 10; i++) {
      const std::string rel = folder + "/f" + std::to_string(i) + ".bin";
      EXPECT_EQ(fs::path(batchFile(rel)), recvDir / rel);
    }
    EXPECT_EQ(files.FolderChecks(), before) << "checks for the files after the first";
  }
  EXPECT_EQ(fs::path(batchFile("top.bin")), recvDir / "top.bin");
}

// A folder removed, or replaced by a file, between two files of a batch: the next file
// is placed as without the memory of it, its folders made again or numbered.
TEST_F(BatchFolders, AFolderGoneSinceTheLastFileIsMadeAgain) {
  EXPECT_EQ(batchFile("a/b/one.bin"), (recvDir / "a" / "b" / "one.bin").string());
  fs::remove_all(recvDir / "a");
  EXPECT_EQ(batchFile("a/b/two.bin"), (recvDir / "a" / "b" / "two.bin").string());
  fs::remove_all(recvDir / "a");
  std::ofstream(recvDir / "a") << "a file";
  EXPECT_EQ(batchFile("a/b/three.bin"), (recvDir / "a (2)" / "b" / "three.bin").string());
  EXPECT_EQ(text(readFile(recvDir / "a")), "a file");
  // The receive folder itself, for a file at its top.
  EXPECT_EQ(batchFile("top.bin"), (recvDir / "top.bin").string());
  fs::remove_all(recvDir);
  EXPECT_EQ(batchFile("top2.bin"), (recvDir / "top2.bin").string());
}

// What is remembered of one receive folder is never used in another, and a path that
// tries to climb out of the folder lands inside it, a remembered folder or not.
TEST_F(BatchFolders, TheMemoryKeepsToTheReceiveFolder) {
  EXPECT_EQ(batchFile("x/y/one.bin"), (recvDir / "x" / "y" / "one.bin").string());
  EXPECT_EQ(batchFile("x/y/../../../../two.bin"), (recvDir / "x" / "y" / "two.bin").string());
  EXPECT_EQ(batchFile("../x/y/three.bin"), (recvDir / "x" / "y" / "three.bin").string());

  const fs::path other = recvDir / "other";
  Config cfg = DefaultConfig();
  cfg.RecvDir = other.string();
  cfg.CompressImages = false;
  e->SetPrefs(cfg);
  EXPECT_EQ(batchFile("x/y/four.bin"), (other / "x" / "y" / "four.bin").string());
  EXPECT_EQ(batchFile("top.bin"), (other / "top.bin").string());
  EXPECT_FALSE(fs::exists(recvDir / "x" / "y" / "four.bin"));
}

TEST_F(ReceiveFaults, NotTakingPartDropsTheRefusedTransferAtOnce) {
  e->SetRolesDuplex({1}, {2}, false);
  e->SetMyDevice(3);
  receive(KindImage, 0, 95, bytesOf(2 * 65536, 3, 3));
  EXPECT_EQ(reader->openTransfers(), 0u);
}

}  // namespace
}  // namespace tandril::synctest
