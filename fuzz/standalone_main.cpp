// Runs a libFuzzer target without libFuzzer: over the files named on the command line
// (folders are read one level deep), or over a small built-in seed set.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

int runOne(const std::vector<uint8_t>& in) {
  // A copy of exactly the input's size, so that reads past its end are caught.
  std::vector<uint8_t> copy(in);
  return LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

bool runFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", p.string().c_str());
    return false;
  }
  std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  runOne(in);
  return true;
}

// Deterministic inputs: empty, short runs of each byte pattern, and pseudo-random blocks.
std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  out.push_back({});
  for (uint8_t b : {0x00, 0x01, 0x02, 0x03, 0x04, 0x7f, 0x80, 0xff})
    for (size_t n : {1, 2, 7, 64, 600}) out.push_back(std::vector<uint8_t>(n, b));
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 400; i++) {
    size_t n = size_t(i * 37 % 2048);
    std::vector<uint8_t> in(n);
    for (auto& b : in) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = uint8_t(x >> 24);
    }
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  bool ok = true;
  if (argc > 1) {
    for (int i = 1; i < argc; i++) {
      std::filesystem::path p(argv[i]);
      if (std::filesystem::is_directory(p)) {
        for (const auto& e : std::filesystem::directory_iterator(p))
          if (e.is_regular_file()) ok &= runFile(e.path()), runs++;
      } else {
        ok &= runFile(p);
        runs++;
      }
    }
  } else {
    for (const auto& in : seeds()) {
      runOne(in);
      runs++;
    }
  }
  std::printf("%zu inputs run\n", runs);
  return ok ? 0 : 1;
}
