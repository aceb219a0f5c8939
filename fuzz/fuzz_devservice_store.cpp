// The devservice's accounts file (tandril-devservice --data DIR). A file that is refused is
// left as it was; one that is taken is written again, and that file is taken by a fresh
// store and written again byte for byte.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "devservice/account.h"
#include "fuzz/fuzz_temp.h"

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path& dir = fuzztemp::Folder("tandril-fuzz-devservice-store");
  const auto file = dir / "accounts.json";
  const std::string in(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << in;
  }
  devservice::AccountStore first;
  if (auto err = first.Persist(file)) {
    if (err.Text().empty() || readAll(file) != in) __builtin_trap();
    return 0;
  }
  const std::string written = readAll(file);
  devservice::AccountStore again;
  if (again.Persist(file)) __builtin_trap();
  if (readAll(file) != written) __builtin_trap();
  return 0;
}
