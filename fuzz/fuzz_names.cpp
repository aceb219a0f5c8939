// Received names and relative paths, and file lists (text/uri-list and CF_HDROP blocks).
// The first byte picks the parser; the rest is its text.
//  - A received name or relative path becomes path elements that are never empty, "." or
//    "..", nor hold a separator, or a path too deep or too long is refused; the place it is
//    saved at, and the file saved, stay inside the receive folder, and a second save never
//    replaces the first.
//  - A file list that is taken names absolute paths without NUL, and written again as a
//    list reads back the same; a CF_HDROP block of those paths (when text) reads back the
//    same too.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/clip/winclip.h"
#include "client/engine/protocol.h"
#include "client/media/filesave.h"
#include "fuzz/fuzz_temp.h"
#include "platform/winclip_x11.h"

namespace {

namespace fs = std::filesystem;
using namespace tandril;

const fs::path& folder() {
  static const fs::path& d = []() -> const fs::path& {
    const fs::path& p = fuzztemp::Folder("tandril-fuzz-names");
    SetReceiveDir(base::PathToUTF8(p));
    return p;
  }();
  return d;
}

void checkElement(const std::string& e) {
  if (e.empty() || e == "." || e == ".." || e.find_first_of("/\\") != std::string::npos) __builtin_trap();
  for (unsigned char c : e)
    if (c < 0x20) __builtin_trap();
}

// p lies strictly below the receive folder.
void checkInside(const fs::path& p) {
  const std::string root = folder().string() + "/";
  const std::string n = p.lexically_normal().string();
  if (n.compare(0, root.size(), root) != 0 || n.size() == root.size()) __builtin_trap();
}

// A batch file's place lies below the receive folder, or is the folder itself when the path
// outgrows the file system's limit once joined to it: then saving it is refused as too long,
// and nothing is made for it.
void checkBatchPlace(const std::vector<std::string>& parts) {
  const fs::path p = batchFilePath(parts);
  if (p != folder()) return checkInside(p);
  const uint8_t content[] = {'x'};
  auto saved = saveBatchFile(parts, content);
  if (saved || !saved.error().Is(kPathTooLong)) __builtin_trap();
}

void received(std::string_view text, bool save) {
  const std::string name = sanitizeFileName(text);
  checkElement(name);
  checkInside(incomingFilePath(text));
  auto rel = sanitizeRelPath(text);
  if (!rel) {  // too deep or too long: refused, and nothing beyond the limits was looked at
    if (!rel.error().Is(kPathTooLong) || text.size() <= kMaxPathParts) __builtin_trap();
    return;
  }
  const std::vector<std::string>& parts = *rel;
  if (parts.empty()) __builtin_trap();
  for (const auto& p : parts) checkElement(p);
  checkBatchPlace(parts);
  checkBatchPlace({std::string(text)});
  if (!save) return;
  static int saves = 0;
  if (++saves % 64 == 0) {  // the folder stays small
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder(), ec)) fs::remove_all(f.path(), ec);
  }
  const uint8_t content[] = {'x'};
  auto first = saveBatchFile(parts, content);
  if (!first) return;  // a name the file system refuses
  checkInside(*first);
  auto second = saveBatchFile(parts, content);
  if (second && (*second == *first || !fs::exists(*first))) __builtin_trap();
  if (second) checkInside(*second);
}

void uriList(std::string_view text) {
  auto paths = platform::ParseFileURIList(text);
  if (!paths) return;
  for (const auto& p : *paths)
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) __builtin_trap();
  auto again = platform::ParseFileURIList(platform::FileURIList(*paths));
  if (!again || *again != *paths) __builtin_trap();
  // CF_HDROP holds wide names: only text reads back the same.
  if (!std::all_of(paths->begin(), paths->end(), [](const std::string& p) { return base::ValidUTF8(p); })) return;
  auto block = hdropBlock(*paths);
  if (block && hdropNames(*block) != *paths) __builtin_trap();
}

void hdrop(std::string_view text) {
  const auto* d = reinterpret_cast<const uint8_t*>(text.data());
  for (const auto& n : hdropNames(std::span<const uint8_t>(d, text.size())))
    if (n.find('\0') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  folder();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: received(text, false); break;
    case 1: received(text, true); break;
    case 2: uriList(text); break;
    default: hdrop(text); break;
  }
  return 0;
}
