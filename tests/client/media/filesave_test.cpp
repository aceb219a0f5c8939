/*
 * Checks where received files are put and under which names. The first tests cover pure path text
 * in Windows and POSIX form, so both run on one system; the fixture then saves real files below a
 * temporary folder. Single files and batches share the rules for unsafe, overlong and taken names,
 * and a batch also builds folders from its path parts. The receive folder is a process-wide
 * setting, set before a test and cleared after it. Fake file access stands in where a write has to
 * fail, calls are counted, or no name may be free.
 */
#include "client/media/filesave.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/utf.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;

TEST(PathRules, Clean) {
  // Cleaning works on text alone. A relative path keeps its leading "..", while one at a root is
  // dropped. POSIX treats a backslash as an ordinary character. For "//host/share/a/../.." Windows
  // keeps host and share as the volume and stops at its root, but POSIX removes "a" and then
  // "share", leaving "/host".
  struct Case {
    std::string in, win, posix;
  } cases[] = {
      {"", ".", "."},
      {"a//b/./c/", "a\\b\\c", "a/b/c"},
      {"/a/b/../c/.", "\\a\\c", "/a/c"},
      {"../../x", "..\\..\\x", "../../x"},
      {"/../x", "\\x", "/x"},
      {"a/../..", "..", ".."},
      {"C:\\a\\..\\b", "C:\\b", "C:\\a\\..\\b"},
      {"c:/x//y/", "c:\\x\\y", "c:/x/y"},
      {"C:", "C:.", "C:"},
      {"C:\\", "C:\\", "C:\\"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share"},
      {"//host/share/a/../..", "\\\\host\\share\\", "/host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, kWindowsPaths), c.win) << c.in;
    EXPECT_EQ(cleanPath(c.in, kPosixPaths), c.posix) << c.in;
  }
}

TEST(PathRules, DirAndUnderAny) {
  // The folder of "C:x.png" is "C:.", the current folder of that drive and not its root. Both
  // slashes separate on Windows, so "a/b\c" gives "a\b".
  struct DirCase {
    std::string in, win;
  } dirs[] = {
      {"C:\\Users\\u\\Downloads\\Tandril\\x.png", "C:\\Users\\u\\Downloads\\Tandril"},
      {"C:\\x.png", "C:\\"},
      {"C:x.png", "C:."},
      {"\\\\host\\share\\x", "\\\\host\\share\\"},
      {"x.png", "."},
      {"a/b\\c", "a\\b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(dirOf(c.in, kWindowsPaths), c.win) << c.in;
  EXPECT_EQ(dirOf("/a/b", kPosixPaths), "/a");
  EXPECT_EQ(dirOf("/a", kPosixPaths), "/");

  const std::vector<std::string> winRoots = {"c:\\users\\u\\downloads\\tandril", "D:\\Recv"};
  // Windows names match regardless of case, and a root matches only at a separator: "Tandril2"
  // begins with the text of a root but lies beside it.
  struct UnderCase {
    std::string folder;
    bool want;
  } unders[] = {
      {"C:\\USERS\\U\\DOWNLOADS\\TANDRIL\\SUB", true},
      {"c:\\users\\u\\downloads\\tandril", true},
      {"C:\\Users\\u\\Downloads\\Tandril2", false},
      {"C:\\Users\\u\\Downloads", false},
      {"d:\\recv\\a\\b", true},
  };
  for (const auto& c : unders) EXPECT_EQ(underAny(c.folder, winRoots, kWindowsPaths), c.want) << c.folder;
  // This root already ends in a separator, so the boundary test must not ask for a second one.
  EXPECT_TRUE(underAny("C:\\x", {"C:\\"}, kWindowsPaths)) << "a drive root";
  EXPECT_TRUE(underAny("/x", {"/"}, kPosixPaths));
  EXPECT_FALSE(underAny("/home/u/Tandril/x", {"/home/u/tandril"}, kPosixPaths)) << "POSIX names keep their case";
  // An empty root covers nothing, although it is a prefix of any path.
  EXPECT_FALSE(underAny("/x", {""}, kPosixPaths));
}

class ReceiveDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("filesave-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set; the folder is not created, so saving has to make it.
    recv_ = root_ / "recv";
    SetReceiveDir(recv_.string());
  }
  void TearDown() override {
    SetReceiveDir("");
    std::error_code ec;
    // A test may have taken write permission from this folder, and its content could not be
    // deleted then. The error code covers tests that did not create it.
    fs::permissions(recv_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Only a view: the string has to live until the call that uses it returns, as a temporary in the
  // same expression does.
  static std::span<const uint8_t> bytes(const std::string& s) { return base::AsBytes(s); }
  fs::path root_, recv_;
};

TEST_F(ReceiveDirTest, ConfiguredAndDefaultFolders) {
  EXPECT_EQ(receiveDir(), recv_.string());
  // A setting of blanks alone counts as not set.
  SetReceiveDir("  \t ");
  EXPECT_EQ(configuredReceiveDir(), "");
  EXPECT_EQ(receiveDir(), defaultReceiveDir());
  SetReceiveDir("  /some/where ");
  EXPECT_EQ(receiveDir(), "/some/where");

  platform::FileAccess& files = platform::FileAccess::Real();
  fs::create_directories(root_ / "Downloads");
  // A plain file where the downloads folder should be has to lead to the fallback, just as a
  // missing folder does.
  write(root_ / "file", "x");
  EXPECT_EQ(defaultReceiveDirFrom(root_ / "Downloads", root_ / "cfg", files), (root_ / "Downloads" / "Tandril").string());
  EXPECT_EQ(defaultReceiveDirFrom(root_ / "missing", root_ / "cfg", files), (root_ / "cfg" / "Tandril" / "received").string());
  EXPECT_EQ(defaultReceiveDirFrom(root_ / "file", root_ / "cfg", files), (root_ / "cfg" / "Tandril" / "received").string());
  // Relative folders, configured or fallen back to, are taken from the current folder.
  EXPECT_EQ(defaultReceiveDirFrom(std::nullopt, std::nullopt, files), (fs::current_path() / "Tandril-received").string());
  EXPECT_EQ(defaultReceiveDirFrom(std::nullopt, fs::path("cfg"), files),
            (fs::current_path() / "cfg" / "Tandril" / "received").string());
  SetReceiveDir(" rel-dir ");
  EXPECT_EQ(receiveDir(), (fs::current_path() / "rel-dir").string());
  EXPECT_EQ(incomingFilePath("a b.bin"), fs::current_path() / "rel-dir" / "a b.bin");
}

TEST_F(ReceiveDirTest, AllInReceiveDir) {
  const std::string in1 = (recv_ / "a" / "x.png").string(), in2 = (recv_ / "y.txt").string();
  EXPECT_TRUE(allInReceiveDir({in1, in2}));
  EXPECT_TRUE(allInReceiveDir({(fs::path(defaultReceiveDir()) / "z").string()})) << "the default counts as well";
  EXPECT_FALSE(allInReceiveDir({in1, (root_ / "elsewhere.txt").string()}));
  // "recv2" shares its first letters with the receive folder but is a sibling.
  EXPECT_FALSE(allInReceiveDir({(root_ / "recv2" / "x").string()}));
  // An empty list is false, not vacuously true.
  EXPECT_FALSE(allInReceiveDir({}));
}

TEST_F(ReceiveDirTest, SavesWithoutOverwriting) {
  // The number goes before the last extension only, and a leading dot starts no extension:
  // "photo.tar.gz" becomes "photo.tar (2).gz", ".profile" becomes ".profile (2)".
  struct Case {
    std::string name;
    std::vector<std::string> want;  // names given by consecutive saves
  } cases[] = {
      {"photo.png", {"photo.png", "photo (2).png", "photo (3).png"}},
      {"README", {"README", "README (2)"}},
      {"photo.tar.gz", {"photo.tar.gz", "photo.tar (2).gz"}},
      {".profile", {".profile", ".profile (2)"}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Content differs per save, so an overwritten file would show.
      const std::string content = c.name + std::to_string(i);
      auto r = saveIncomingFile(c.name, bytes(content));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, (recv_ / c.want[i]).string());
      EXPECT_EQ(read(*r), content);
    }
  }
  EXPECT_EQ(read(recv_ / "photo.png"), "photo.png0") << "the first file is untouched";
}

TEST_F(ReceiveDirTest, NamesThatAppearMeanwhileAreSkipped) {
  fs::create_directories(recv_);
  write(recv_ / "a.txt", "old a");
  write(recv_ / "a (2).txt", "old a2");
  fs::create_symlink(root_ / "target", recv_ / "a (3).txt");  // a dangling link counts as taken
  auto r = saveIncomingFile("a.txt", bytes("new"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (recv_ / "a (4).txt").string());
  EXPECT_EQ(read(recv_ / "a.txt"), "old a");
  EXPECT_EQ(read(recv_ / "a (2).txt"), "old a2");
  // Opening the link for writing would have created its target outside the receive folder.
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(ReceiveDirTest, HostileNamesStayInsideUnderSafeNames) {
  // The cases share one folder, so their order matters: "name. . " is trimmed to "name", which the
  // case before it took, and "dir/" has no last part and gets the second "received.bin". Device
  // names match regardless of case on the part before the first dot, including the superscript
  // digits one to three, but not the superscript four.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"../../x", "x"},
      {"a/./b", "b"},
      {"..\\..\\win.ini", "win.ini"},
      {"CON.txt", "_CON.txt"},
      {"nul", "_nul"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"COM\u00B9", "_COM\u00B9"},
      {"com\u00B2.txt", "_com\u00B2.txt"},
      {"Lpt\u00B3.tar.gz", "_Lpt\u00B3.tar.gz"},
      {"COM0", "_COM0"},
      {"lpt0.log", "_lpt0.log"},
      {"CONIN$", "_CONIN$"},
      {"conout$.txt", "_conout$.txt"},
      {"Clock$", "_Clock$"},
      {"com\u2074", "com\u2074"},
      {"conin", "conin"},
      {"clock.txt", "clock.txt"},
      {"com10", "com10"},
      {"console", "console"},
      {"name.", "name"},
      {"name. . ", "name (2)"},
      {"photo\u202Egnp.exe", "photo_gnp.exe"},
      {"a\u2066b\u200Fc", "a_b_c"},
      {"tab\there\x7f", "tab_here_"},
      {"what?.txt", "what_.txt"},
      {"...", "received.bin"},
      {"dir/", "received (2).bin"},
  };
  for (const auto& c : cases) {
    auto r = saveIncomingFile(c.name, bytes(c.name));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(fs::path(*r).parent_path(), recv_) << c.name;
    EXPECT_EQ(fs::path(*r).filename().string(), c.want) << c.name;
    EXPECT_EQ(read(*r), c.name);
  }
  for (const auto& e : fs::recursive_directory_iterator(recv_))
    EXPECT_EQ(e.path().parent_path(), recv_) << e.path() << " in a subfolder";
  // Counts the entries next to the receive folder, where a name that climbed out with ".." would
  // land.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << "only the receive folder";
}

// n different CJK characters (3 bytes of UTF-8 and one UTF-16 unit each).
std::string cjk(int n) {
  // The characters differ from one another, and cjk(83) is the start of cjk(90), so an expected
  // value shows both the length and the place of a cut.
  std::string s;
  for (int i = 0; i < n; ++i) base::AppendRune(s, static_cast<char32_t>(0x4E00 + i));
  return s;
}
std::string times(int n, const std::string& piece) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}
const std::string kE = "\u00e9";          // é: 2 bytes
const std::string kFace = "\U0001F600";   // 😀: 4 bytes, a surrogate pair in UTF-16

// A name longer than the file system takes is shortened, never refused: the stem is cut at
// a character boundary, the extension kept, and numbered names fit as well.
TEST_F(ReceiveDirTest, LongNamesAreShortenedToFit) {
  // With 255 bytes to fill, ".docx" leaves 250, or 83 characters of three bytes; " (2)" takes four
  // more and leaves 246, or 82. An extension too long to keep is cut with the rest: 254 x and a
  // dot fill the limit exactly, and the trailing dot is then dropped.
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> want;  // names given by consecutive saves
  } cases[] = {
      {"90 CJK characters and .docx (275 bytes)", cjk(90) + ".docx",
       {cjk(83) + ".docx", cjk(82) + " (2).docx", cjk(82) + " (3).docx"}},
      {"300 bytes of ASCII", std::string(296, 'a') + ".txt",
       {std::string(251, 'a') + ".txt", std::string(247, 'a') + " (2).txt"}},
      {"just fits, taken: the number still fits", std::string(251, 'y') + ".txt",
       {std::string(251, 'y') + ".txt", std::string(247, 'y') + " (2).txt"}},
      {"all extension", "." + std::string(300, 'e'),
       {"." + std::string(254, 'e'), "." + std::string(250, 'e') + " (2)"}},
      {"an extension of CJK", "a." + cjk(300), {"a." + cjk(84), "a." + cjk(83) + " (2)"}},
      {"a cut before a long extension's dot", std::string(254, 'x') + "." + std::string(300, 'z'),
       {std::string(254, 'x'), std::string(251, 'x') + " (2)"}},
      {"2-byte characters at the cut", "xy" + times(150, kE) + ".txt",
       {"xy" + times(124, kE) + ".txt", "xy" + times(122, kE) + " (2).txt"}},
      {"3-byte characters at the cut", "ab" + cjk(100) + ".md", {"ab" + cjk(83) + ".md", "ab" + cjk(82) + " (2).md"}},
      {"4-byte characters at the cut", "a" + times(70, kFace) + ".png",
       {"a" + times(62, kFace) + ".png", "a" + times(61, kFace) + " (2).png"}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", save " + std::to_string(i + 1));
      const std::string content = c.name + std::to_string(i);
      auto r = saveIncomingFile(c.name, bytes(content));
      ASSERT_TRUE(r) << r.error().Text();
      const std::string got = fs::path(*r).filename().string();
      EXPECT_EQ(got, c.want[i]);
      EXPECT_LE(got.size(), 255u);
      // The length alone would not reveal a cut in the middle of a character.
      EXPECT_TRUE(base::ValidUTF8(got)) << "a character was split";
      EXPECT_EQ(fs::path(*r).parent_path(), recv_);
      EXPECT_EQ(read(*r), content);
    }
  }
  EXPECT_EQ(read(recv_ / (cjk(83) + ".docx")), cjk(90) + ".docx0") << "the first file is untouched";
}

TEST(NameRules, LimitsPerSystem) {
  // Linux counts UTF-8 bytes, Windows UTF-16 units.
  EXPECT_EQ(nameUnits(cjk(10) + ".txt", kPosixNames), 34u);
  EXPECT_EQ(nameUnits(cjk(10) + ".txt", kWindowsNames), 14u);
  // In UTF-8 that is 4 + 2 + 1 bytes; in UTF-16 a surrogate pair and two single units, 2 + 1 + 1.
  EXPECT_EQ(nameUnits(kFace + kE + "a", kPosixNames), 7u);
  EXPECT_EQ(nameUnits(kFace + kE + "a", kWindowsNames), 4u);
  EXPECT_EQ(&nativeNames(), &kPosixNames);
  EXPECT_EQ(kPosixNames.maxUnits, 255u);
  EXPECT_EQ(kWindowsNames.maxUnits, 255u);

  // For number 10000 the suffix " (10000)" takes 8 units: 255 - 5 - 8 = 242, which is 242
  // characters on Windows and 80 on POSIX. The faces in ".txt" have 251 units on Windows, so 125
  // fit and one unit stays unused, since a pair is not split.
  struct Case {
    std::string name;
    int n;
    std::string posix, windows;
  } cases[] = {
      {"photo.png", 1, "photo.png", "photo.png"},
      {"photo.png", 3, "photo (3).png", "photo (3).png"},
      {cjk(90) + ".docx", 1, cjk(83) + ".docx", cjk(90) + ".docx"},
      {cjk(300) + ".docx", 1, cjk(83) + ".docx", cjk(250) + ".docx"},
      {cjk(300) + ".docx", 2, cjk(82) + " (2).docx", cjk(246) + " (2).docx"},
      {cjk(300) + ".docx", 10000, cjk(80) + " (10000).docx", cjk(242) + " (10000).docx"},
      {times(200, kFace) + ".txt", 1, times(62, kFace) + ".txt", times(125, kFace) + ".txt"},
      {"a" + times(200, kFace), 2, "a" + times(62, kFace) + " (2)", "a" + times(125, kFace) + " (2)"},
      {"." + std::string(300, 'e'), 1, "." + std::string(254, 'e'), "." + std::string(254, 'e')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberedName(c.name, c.n, kPosixNames), c.posix) << c.name << " " << c.n;
    EXPECT_EQ(numberedName(c.name, c.n, kWindowsNames), c.windows) << c.name << " " << c.n;
    EXPECT_LE(nameUnits(numberedName(c.name, c.n, kPosixNames), kPosixNames), 255u);
    EXPECT_LE(nameUnits(numberedName(c.name, c.n, kWindowsNames), kWindowsNames), 255u);
  }
  EXPECT_EQ(safePathElement(cjk(90) + ".docx"), cjk(83) + ".docx");
  EXPECT_EQ(safePathElement(std::string(254, 'x') + "." + std::string(300, 'z')), std::string(254, 'x'));
}

TEST_F(ReceiveDirTest, BatchFilesUnderTheirRelativePaths) {
  // Parts are cleaned one by one, and one that contains separators is split first: "a/../../b"
  // adds the folders "a" and "b", with ".." dropped instead of climbing. When no part survives,
  // the default file name is used.
  struct Case {
    std::vector<std::string> parts;
    fs::path want;
  } cases[] = {
      {{"a", "b", "c.txt"}, fs::path("a") / "b" / "c.txt"},
      {{"..", "x"}, "x"},
      {{"a/../../b", "c"}, fs::path("a") / "b" / "c"},
      {{"CON", "f."}, fs::path("_CON") / "f"},
      {{" . ", "..", ""}, "received.bin"},
  };
  for (const auto& c : cases) {
    auto r = saveBatchFile(c.parts, bytes("batch"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (recv_ / c.want).string());
    EXPECT_EQ(read(*r), "batch");
  }
  // The folders are used again; only the file name gets a number.
  auto again = saveBatchFile({"a", "b", "c.txt"}, bytes("second"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (recv_ / "a" / "b" / "c (2).txt").string());

  // Having no parts at all is an error, unlike parts that all clean away to nothing.
  auto empty = saveBatchFile({}, bytes("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty path");
  // Names and folders too long for the file system are shortened.
  auto longFile = saveBatchFile({"a", std::string(300, 'n')}, bytes("x"));
  ASSERT_TRUE(longFile) << longFile.error().Text();
  EXPECT_EQ(*longFile, (recv_ / "a" / std::string(255, 'n')).string());
  auto longFolder = saveBatchFile({cjk(90), "f.txt"}, bytes("x"));
  ASSERT_TRUE(longFolder) << longFolder.error().Text();
  // A folder name has no extension to save, so all 255 bytes go to characters: 85 of three bytes.
  EXPECT_EQ(*longFolder, (recv_ / cjk(85) / "f.txt").string());
  // Every part is short enough by itself, but 20 of them with separators exceed 5000 bytes.
  std::vector<std::string> deep(20, std::string(250, 'd'));
  auto tooDeep = saveBatchFile(deep, bytes("x"));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Text().rfind("path too long", 0), 0u);
  EXPECT_FALSE(fs::exists(recv_ / deep[0])) << "no folders made for it";
}

// Where a received file lands when its name or folder is taken, and which path parts
// count: a leading dot starts no extension, a folder part taken by a file is numbered as
// names are, and a part of dots and blanks only is no folder.
TEST_F(ReceiveDirTest, NamingCases) {
  struct Case {
    const char* what;
    std::vector<std::string> existing;  // made first: a trailing "/" makes a folder, else a file
    std::vector<std::string> parts;     // one part: a single file; more: a batch path
    fs::path want;
  } cases[] = {
      {"a second dot file", {".bashrc"}, {".bashrc"}, ".bashrc (2)"},
      {"a dot file with an extension", {".config.json"}, {".config.json"}, ".config (2).json"},
      {"a dot file in a batch", {"d/", "d/.env"}, {"d", ".env"}, fs::path("d") / ".env (2)"},
      {"a folder part that is a file", {"a"}, {"a", "b.txt"}, fs::path("a (2)") / "b.txt"},
      {"its numbered name a file too", {"a", "a (2)"}, {"a", "b.txt"}, fs::path("a (3)") / "b.txt"},
      {"its numbered folder is used again", {"a", "a (2)/"}, {"a", "b.txt"}, fs::path("a (2)") / "b.txt"},
      {"a deeper part that is a file", {"x/", "x/y"}, {"x", "y", "z.bin"}, fs::path("x") / "y (2)" / "z.bin"},
      {"a folder has no extension", {"v1.2"}, {"v1.2", "n"}, fs::path("v1.2 (2)") / "n"},
      {"a part of dots", {}, {"x", "...", "y.txt"}, fs::path("x") / "y.txt"},
      {"a part of dots and blanks", {}, {". . ", "z.txt"}, "z.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives the case its own empty folder, so files from earlier cases cannot change the
    // numbering.
    const fs::path dir = root_ / ("case" + std::to_string(n++));
    SetReceiveDir(dir.string());
    for (const auto& e : c.existing) {
      if (e.back() == '/') {
        fs::create_directories(dir / e);
      } else {
        // Lets an entry such as "d/.env" be listed without relying on its folder having been made.
        fs::create_directories((dir / e).parent_path());
        write(dir / e, "old");
      }
    }
    auto r = c.parts.size() == 1 ? saveIncomingFile(c.parts[0], bytes("new")) : saveBatchFile(c.parts, bytes("new"));
    if (!r) {
      // Reports and goes on, so that one refused save does not hide the remaining cases.
      ADD_FAILURE() << r.error().Text();
      continue;
    }
    EXPECT_EQ(*r, (dir / c.want).string());
    EXPECT_EQ(read(*r), "new");
    for (const auto& e : c.existing) {
      if (e.back() == '/') continue;
      EXPECT_EQ(read(dir / e), "old") << e;
    }
  }
}

TEST_F(ReceiveDirTest, FailedWritesLeaveNothingBehind) {
  base::FakeClock clock;
  platform::FakeFileAccess files(clock);
  // The write breaks after three of ten bytes, when the file already exists, so the save has to
  // remove what it created.
  files.FailWritesAfter(recv_ / "big.bin", 3);
  auto r = saveFileNoClobber(recv_, "big.bin", bytes("0123456789"), files);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::ClassifyFileError(r.error()), platform::FileErrorKind::kOther);
  EXPECT_FALSE(fs::exists(recv_ / "big.bin"));

  // A folder cannot be made below a plain file.
  write(root_ / "plain", "x");
  EXPECT_FALSE(saveFileNoClobber(root_ / "plain" / "sub", "f", bytes("x"))) << "folder cannot be made";

  // Root ignores permission bits, so the refusal cannot be provoked there.
  if (::geteuid() != 0) {
    fs::create_directories(recv_);
    fs::permissions(recv_, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = saveIncomingFile("f.txt", bytes("x"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(platform::ClassifyFileError(denied.error()), platform::FileErrorKind::kPermission);
  }
}

// Counts the checks that placing a batch file makes; the disk is the real one.
class CountingFiles : public platform::FakeFileAccess {
 public:
  explicit CountingFiles(base::Clock& clock) : FakeFileAccess(clock) {}
  int checks = 0;
  // Counts the call and passes it on, so placement decisions stay those of the base class.
  bool IsDir(const fs::path& p) override {
    ++checks;
    return FakeFileAccess::IsDir(p);
  }
  base::Result<bool> Exists(const fs::path& p) override {
    ++checks;
    return FakeFileAccess::Exists(p);
  }
};

// A batch path that outgrows the file system's limit once joined to the receive folder is
// refused at that folder, after one check per folder: not every numbered name of every
// folder below it.
TEST_F(ReceiveDirTest, ABatchPathPastTheLimitIsRefusedAtOnce) {
  // With separators the 17 folders alone take 17 * 241 = 4097 bytes, before the receive folder is
  // added.
  std::vector<std::string> parts(17, std::string(240, 'd'));
  parts.push_back("f.txt");
  base::FakeClock clock;
  CountingFiles files(clock);
  auto r = saveBatchFile(parts, bytes("x"), files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kPathTooLong)) << r.error().Text().substr(0, 100);
  // Allows 36 checks for 18 parts; trying numbered names at the folder that is too long would go
  // past that.
  EXPECT_LE(files.checks, 2 * int(parts.size())) << "checks per folder";
  EXPECT_FALSE(fs::exists(recv_ / parts[0])) << "no folders made for it";
  EXPECT_EQ(batchFilePath(parts, files), recv_) << "the spool's place: the receive folder";
}

// Every name taken: the search ends.
class AllTaken : public platform::FileAccess {
 public:
  int creates = 0;
  base::Result<base::Bytes> ReadAll(const fs::path&, size_t) override { return base::Error("unused"); }
  base::Result<std::unique_ptr<platform::FileWriter>> CreateNew(const fs::path& p, mode_t) override {
    ++creates;
    // The "already exists" error is what makes the saver try the next number; another kind of
    // error would end the search for a different reason.
    return platform::FileErrorFromErrno("create", p, EEXIST);
  }
  base::Error Remove(const fs::path&) override { return {}; }
  base::Error MakeDirs(const fs::path&, mode_t) override { return {}; }
  // Together with MakeDirs succeeding, this takes the saver past the folder step without touching
  // the disk.
  bool IsDir(const fs::path&) override { return true; }
};

TEST(SaveFileNoClobber, NameSearchIsBounded) {
  AllTaken files;
  auto r = saveFileNoClobber("/nowhere", "x.png", base::AsBytes(std::string("x")), files);
  ASSERT_FALSE(r);
  // The search stops at exactly the limit, and the message names the requested file rather than
  // the last numbered one.
  EXPECT_EQ(files.creates, kMaxNameTries);
  EXPECT_EQ(r.error().Text(), "no free name for x.png in /nowhere");
}

}  // namespace
}  // namespace tandril
