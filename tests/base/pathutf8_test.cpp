#include "base/pathutf8.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/format.h"

namespace base {
namespace {

namespace fs = std::filesystem;

const char* const kNames[] = {"plain.txt", "报告 é.txt", "фото 🙂.png", "文件夹"};

// A file made under a UTF-8 name is listed by the file system under that name, and the
// name survives the way back.
TEST(PathUTF8, NamesReachTheFileSystemAsWritten) {
  const fs::path dir = fs::temp_directory_path() / PathFromUTF8("pathutf8-测试");
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* n : kNames) {
    EXPECT_EQ(PathToUTF8(PathFromUTF8(n)), n);
    std::ofstream(dir / PathFromUTF8(n)) << "x";
    EXPECT_TRUE(fs::exists(PathFromUTF8(PathToUTF8(dir / PathFromUTF8(n))))) << n;
  }
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.insert(PathToUTF8(e.path().filename()));
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kNames), std::end(kNames)));
  EXPECT_EQ(PathToUTF8(dir.filename()), "pathutf8-测试");
  fs::remove_all(dir);
}

TEST(PathUTF8, FormattedAsUTF8) {
  EXPECT_EQ(Sprintf("[%s] %q", PathFromUTF8("фото 🙂.png"), PathFromUTF8("报告")), "[фото 🙂.png] \"报告\"");
}

}  // namespace
}  // namespace base
