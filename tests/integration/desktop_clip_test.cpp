// Two engines on the desktop's clipboard of two X displays, through the devservice relay,
// with xclip as the other program on each display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "base/crypto.h"
#include "client/account/account.h"
#include "client/media/imagefmt.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/duplex_pair.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/integration/test_images.h"
#include "tests/platform/xvfb.h"

extern char** environ;

namespace tandril {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Devservice;
using testing::EngineHost;
using testing::TempDir;
using testing::noisyPNG;
using testing::pngOfSize;
using testing::sha;
using json = nlohmann::json;

const std::string kKeyHex(64, 'c');

enum : int { kSendStart = 3, kReceived = 9, kRecvFile = 10, kSendResult = 17 };

bool haveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// xclip on one display; stdout goes to outFd, or nowhere.
pid_t spawnXclip(const std::string& display, const std::vector<std::string>& args, int outFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>("xclip"), const_cast<char*>("-selection"), const_cast<char*>("clipboard")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string disp = "DISPLAY=" + display;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++)
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(disp.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The owner of a display's clipboard: xclip serving a file under one target, in the
// foreground (-quiet) so that its pid is the owner's.
class xclipOwner {
 public:
  xclipOwner(const std::string& display, const std::string& target, const std::string& path)
      : pid_(spawnXclip(display, {"-quiet", "-t", target, "-i", path})) {}
  ~xclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Still serving: xclip ends when another client takes the selection.
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// What `xclip -o -t target` reads on the display; none when it fails.
std::optional<base::Bytes> xclipRead(const std::string& display, const std::string& target) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawnXclip(display, {"-o", "-t", target}, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  base::Bytes got;
  const auto until = std::chrono::steady_clock::now() + seconds(60);  // 20 MiB in steps on a loaded machine
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    uint8_t buf[65536];
    const ssize_t k = ::read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.insert(got.end(), buf, buf + k);
  }
  ::close(fds[0]);
  ::kill(pid, SIGTERM);  // no effect once it has ended
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return got;
}

// A file URI as file managers write it: unreserved bytes and '/' as they are, the rest
// %-escaped in upper-case hex.
std::string fileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
      out.push_back(char(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Same bytes, or the same pixels when the image was encoded again.
::testing::AssertionResult sameImage(const base::Bytes& want, const std::optional<base::Bytes>& got) {
  if (!got) return ::testing::AssertionFailure() << "nothing to read";
  if (*got == want) return ::testing::AssertionSuccess();
  const DecodedImage w = decodeImage(want), g = decodeImage(*got);
  if (g.err) return ::testing::AssertionFailure() << got->size() << " bytes that do not decode: " << g.err.Text();
  if (w.image.w != g.image.w || w.image.h != g.image.h || w.image.pix != g.image.pix)
    return ::testing::AssertionFailure() << "other pixels (" << g.image.w << "x" << g.image.h << ")";
  return ::testing::AssertionSuccess();
}

class DesktopClipIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!haveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
    xa = testhelper::Xvfb::Start();
    xb = testhelper::Xvfb::Start();
    if (!xa || !xb) GTEST_SKIP() << "no free X display in $TANDRIL_TEST_DISPLAYS";
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();

    // Two devices of one account: A sends to B, and B may answer (duplex).
    devices = testing::DuplexPair(svc->BaseURL(), phone, kKeyHex);
    ASSERT_EQ(devices.size(), 2u);

    a = host(0, xa->Name());
    b = host(1, xb->Name());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->WaitStatus(5));
    ASSERT_TRUE(b->WaitStatus(5));
  }

  std::unique_ptr<EngineHost> host(int i, const std::string& display) {
    auto h = EngineHost::Start({"--desktop-clip"}, {"DISPLAY=" + display});
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (!h) return nullptr;
    auto& e = *h;
    dirs.push_back(std::make_unique<TempDir>());
    e->Set("server_url", svc->RelayURL());
    e->Set("token", devices[size_t(i)].Token);
    e->Set("phone", phone);
    e->Set("e2e_key", kKeyHex);
    e->Set("recv_dir", dirs.back()->path().string());
    e->Set("compress_images", "false");
    e->Cmd("start");
    return std::move(e);
  }
  std::string file(std::string_view data) {
    std::string p = (files.path() / ("f" + std::to_string(nfile++))).string();
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return p;
  }
  std::string file(const base::Bytes& data) {
    return file(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  static size_t count(EngineHost& h, int kind) {
    auto evs = h.Events();
    return size_t(std::count_if(evs.begin(), evs.end(), [&](const json& ev) { return ev["kind"] == kind; }));
  }
  // An image copied on A arrives on B's desktop clipboard; B, which may send too, does
  // not send it back, and A's owner keeps the clipboard.
  void imageCrosses(const base::Bytes& img, seconds limit) {
    xclipOwner owner(xa->Name(), "image/png", file(img));
    ASSERT_TRUE(owner.started());
    auto got = b->WaitKind(kReceived, limit);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["data_sha256"], sha(img));
    EXPECT_TRUE(sameImage(img, xclipRead(xb->Name(), "image/png")));
    auto res = a->WaitKind(kSendResult, limit);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)["result"]["results"], json::array({{{"id", devices[1].DeviceID}, {"state", 0}, {"err", ""}}}));

    // Several of the watchers' 500 ms polls, so that an echo would have started.
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_EQ(count(*b, kSendStart), 0u);
    EXPECT_EQ(count(*a, kReceived), 0u);
    EXPECT_EQ(count(*a, kSendStart), 1u);
    EXPECT_TRUE(owner.alive());
    EXPECT_TRUE(sameImage(img, xclipRead(xa->Name(), "image/png")));
  }

  const std::string phone = "13900000021";
  std::unique_ptr<testhelper::Xvfb> xa, xb;
  std::unique_ptr<Devservice> svc;
  std::vector<LoginResult> devices;
  TempDir files;
  int nfile = 0;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::unique_ptr<EngineHost> a, b;
};

TEST_F(DesktopClipIT, AnImageCopiedOnOneDisplayArrivesOnTheOtherAndDoesNotComeBack) {
  imageCrosses(noisyPNG(186, 186, 1), seconds(20));
}

TEST_F(DesktopClipIT, ALargeImageCrossesInSteps) {
  const base::Bytes img = pngOfSize(size_t(20) << 20, 2);
  ASSERT_EQ(sniffImageFormat(img), "png");
  imageCrosses(img, seconds(180));
}

TEST_F(DesktopClipIT, TextCopiedOnOneDisplayIsNotSentAndTheOtherKeepsItsClipboard) {
  const std::string bText = "text of b", aText = "text of a";
  xclipOwner bOwner(xb->Name(), "UTF8_STRING", file(bText));
  ASSERT_TRUE(bOwner.started());
  xclipOwner aOwner(xa->Name(), "UTF8_STRING", file(aText));
  ASSERT_TRUE(aOwner.started());
  // Both watchers must have seen their text before anything follows it.
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_EQ(count(*a, kSendStart), 0u);
  EXPECT_EQ(count(*b, kSendStart), 0u);
  EXPECT_TRUE(bOwner.alive());
  auto onB = xclipRead(xb->Name(), "UTF8_STRING");
  ASSERT_TRUE(onB);
  EXPECT_EQ(std::string(onB->begin(), onB->end()), bText);

  // An image after the text is the first and only item that arrives.
  const base::Bytes img = noisyPNG(64, 64, 3);
  xclipOwner image(xa->Name(), "image/png", file(img));
  ASSERT_TRUE(image.started());
  auto got = b->WaitKind(kReceived);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data_sha256"], sha(img));
  EXPECT_EQ(count(*b, kReceived), 1u);
  EXPECT_EQ(count(*a, kSendStart), 1u);
}

TEST_F(DesktopClipIT, CopiedFilesLandByteExactAndTheOtherClipboardOffersTheReceivedFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = files.path() / "copied";
  fs::create_directories(dir);
  base::Bytes big(300'000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31 + 7);
  const std::string plainText = "plain\n";
  // A space and a non-ASCII name travel %-escaped in the list.
  const std::vector<std::pair<std::string, base::Bytes>> want{
      {"a.bin", big}, {"报告 1.txt", base::Bytes(plainText.begin(), plainText.end())}};
  std::string list;
  for (const auto& [name, data] : want) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    list += fileURI((dir / name).string()) + "\r\n";
  }
  xclipOwner owner(xa->Name(), "text/uri-list", file(list));
  ASSERT_TRUE(owner.started());

  for (const auto& [name, data] : want) {
    auto ev = b->WaitEvent([&, &name = name](const json& e) { return e["kind"] == kRecvFile && e["text"] == name; },
                           seconds(60));
    ASSERT_TRUE(ev) << name;
    const std::string path = (*ev)["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), dirs[1]->path()) << path;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(sha(base::Bytes(std::istreambuf_iterator<char>(in), {})), sha(data)) << name;
  }
  // The files arrive one by one, each put on the clipboard as it comes: B offers the list
  // of all of them.
  std::string received;
  for (const auto& ev : b->Events())
    if (ev["kind"] == kRecvFile) received += fileURI(ev["path"].get<std::string>()) + "\r\n";
  auto onB = xclipRead(xb->Name(), "text/uri-list");
  ASSERT_TRUE(onB);
  EXPECT_EQ(std::string(onB->begin(), onB->end()), received);

  // Several of the watchers' polls: nothing comes back to A, whose owner keeps its clipboard.
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_EQ(count(*b, kSendStart), 0u);
  EXPECT_EQ(count(*a, kRecvFile), 0u);
  EXPECT_EQ(count(*a, kSendStart), want.size());
  EXPECT_TRUE(owner.alive());
  auto onA = xclipRead(xa->Name(), "text/uri-list");
  ASSERT_TRUE(onA);
  EXPECT_EQ(std::string(onA->begin(), onA->end()), list);
}

// B's X server is gone: a file received then is saved, and its paste is not reported as done.
TEST_F(DesktopClipIT, AFileReceivedAfterTheDesktopIsLostIsSavedButNotPasted) {
  const std::filesystem::path dir = files.path() / "copied";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "late.txt") << "late\n";
  xb.reset();
  xclipOwner owner(xa->Name(), "text/uri-list", file(fileURI((dir / "late.txt").string()) + "\r\n"));
  ASSERT_TRUE(owner.started());
  auto ev = b->WaitEvent([](const json& e) { return e["kind"] == kRecvFile; }, seconds(60));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["text"], "late.txt");
  EXPECT_TRUE(std::filesystem::exists((*ev)["path"].get<std::string>()));
  EXPECT_FALSE((*ev)["paste_ok"].get<bool>());
}

}  // namespace
}  // namespace tandril
