#include "client/media/filesave.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "base/format.h"
#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/userdirs.h"

namespace tandril {

namespace fs = std::filesystem;

// ---- path rules ----

const pathRules& nativePaths() {
#ifdef _WIN32
  return kWindowsPaths;
#else
  return kPosixPaths;
#endif
}

namespace {

bool isSep(char c, const pathRules& r) { return c == '/' || (r.windows && c == '\\'); }

// Length of the leading volume: "C:" or "\\host\share" (Windows only).
size_t volumeLen(std::string_view p, const pathRules& r) {
  if (!r.windows || p.size() < 2) return 0;
  const char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  const size_t l = p.size();
  if (l >= 5 && isSep(p[0], r) && isSep(p[1], r) && !isSep(p[2], r) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (!isSep(p[n], r)) continue;
      ++n;
      if (isSep(p[n], r) || p[n] == '.') break;
      while (n < l && !isSep(p[n], r)) ++n;
      return n;
    }
  }
  return 0;
}

std::string withSep(std::string s, const pathRules& r) {
  for (char& c : s)
    if (isSep(c, r)) c = r.sep;
  return s;
}

}  // namespace

std::string cleanPath(std::string_view original, const pathRules& r) {
  const size_t vol = volumeLen(original, r);
  const std::string_view path = original.substr(vol);
  if (path.empty()) {
    if (vol > 1 && isSep(original[0], r) && isSep(original[1], r)) return withSep(std::string(original), r);
    return std::string(original) + ".";
  }
  const bool rooted = isSep(path[0], r);
  const size_t n = path.size();
  std::string out;
  size_t i = 0, dotdot = 0;
  if (rooted) {
    out.push_back(r.sep);
    i = dotdot = 1;
  }
  while (i < n) {
    if (isSep(path[i], r)) {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || isSep(path[i + 1], r))) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || isSep(path[i + 2], r))) {
      i += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != r.sep) out.pop_back();
        if (out.size() > dotdot && out.back() == r.sep) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(r.sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(r.sep);
      for (; i < n && !isSep(path[i], r); ++i) out.push_back(path[i]);
    }
  }
  if (out.empty()) out = ".";
  return withSep(std::string(original.substr(0, vol)), r) + out;
}

std::string dirOf(std::string_view p, const pathRules& r) {
  const size_t vol = volumeLen(p, r);
  size_t i = p.size();
  while (i > vol && !isSep(p[i - 1], r)) --i;
  std::string dir = cleanPath(p.substr(vol, i - vol), r);
  if (dir == "." && vol > 2) return withSep(std::string(p.substr(0, vol)), r);
  return withSep(std::string(p.substr(0, vol)), r) + dir;
}

bool underAny(std::string_view folder, const std::vector<std::string>& roots, const pathRules& r) {
  const std::string f = r.foldCase ? base::ToLower(folder) : std::string(folder);
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string rt = r.foldCase ? base::ToLower(root) : root;
    if (f == rt) return true;
    // A root that ends in a separator ("C:\", "/") already has the boundary.
    const std::string prefix = rt.back() == r.sep ? rt : rt + r.sep;
    if (f.size() > prefix.size() && f.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// ---- receive folder ----

namespace {
std::atomic<std::shared_ptr<const std::string>> gReceiveDir{std::make_shared<const std::string>()};
}  // namespace

void SetReceiveDir(std::string_view dir) { gReceiveDir.store(std::make_shared<const std::string>(base::TrimSpace(dir))); }

std::string configuredReceiveDir() { return *gReceiveDir.load(); }

std::string defaultReceiveDirFrom(const std::optional<fs::path>& downloads, const std::optional<fs::path>& configDir,
                                  platform::FileAccess& files) {
  if (downloads && !downloads->empty() && files.IsDir(*downloads)) return base::PathToUTF8(*downloads / "Tandril");
  if (configDir && !configDir->empty()) return base::PathToUTF8(*configDir / "Tandril" / "received");
  return "Tandril-received";
}

std::string defaultReceiveDir() {
  return defaultReceiveDirFrom(platform::DownloadsDir(), platform::ConfigDir(), platform::FileAccess::Real());
}

std::string receiveDir() {
  std::string dir = configuredReceiveDir();
  return dir.empty() ? defaultReceiveDir() : dir;
}

bool allInReceiveDir(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  const pathRules& r = nativePaths();
  std::vector<std::string> roots{cleanPath(defaultReceiveDir(), r)};
  if (std::string conf = configuredReceiveDir(); !conf.empty()) roots.push_back(cleanPath(conf, r));
  for (const auto& p : paths)
    if (!underAny(dirOf(p, r), roots, r)) return false;
  return true;
}

// ---- saving ----

namespace {

bool replaced(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // control characters
  // Characters that change the direction of the text around them.
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
    return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': case '/': case '\\':
      return true;
    default:
      return false;
  }
}

bool reservedOnWindows(std::string_view name) {
  std::string stem = base::ToLower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto r : plain)
    if (stem == r) return true;
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// The extension runs from the last dot to the end.
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

size_t runeUnits(const base::DecodedRune& d, const nameRules& r) {
  if (!r.utf16) return d.size;
  return d.rune > 0xFFFF ? 2 : 1;  // a surrogate pair, else one unit (U+FFFD for a bad byte)
}

// Bytes of the longest prefix of s made of whole characters and at most max units long.
size_t fittingPrefix(std::string_view s, size_t max, const nameRules& r) {
  size_t bytes = 0, units = 0;
  while (bytes < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s.substr(bytes));
    const size_t u = runeUnits(d, r);
    if (units + u > max) break;
    units += u;
    bytes += d.size;
  }
  return bytes;
}

// Without trailing dots and blanks, which Windows drops from names.
std::string trimNameEnd(std::string s) {
  s = std::string(base::TrimSpace(s));
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) {
    s.pop_back();
    s = std::string(base::TrimSpace(s));
  }
  return s;
}

// The path element before any shortening.
std::string sanitizeElement(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const base::DecodedRune d = base::DecodeRune(name);
    name.remove_prefix(d.size);
    base::AppendRune(out, replaced(d.rune) ? U'_' : d.rune);
  }
  out = trimNameEnd(std::move(out));
  if (out.empty()) out = "received.bin";
  if (reservedOnWindows(out)) out = "_" + out;
  return out;
}

}  // namespace

const nameRules& nativeNames() {
#ifdef _WIN32
  return kWindowsNames;
#else
  return kPosixNames;
#endif
}

size_t nameUnits(std::string_view name, const nameRules& r) {
  if (!r.utf16) return name.size();
  size_t units = 0;
  while (!name.empty()) {
    const base::DecodedRune d = base::DecodeRune(name);
    units += runeUnits(d, r);
    name.remove_prefix(d.size);
  }
  return units;
}

std::string numberedName(std::string_view name, int n, const nameRules& r) {
  const auto [stem, ext] = splitExt(name);
  const std::string number = n <= 1 ? std::string() : base::Sprintf(" (%d)", n);
  const size_t extUnits = nameUnits(ext, r);
  if (nameUnits(stem, r) + number.size() + extUnits <= r.maxUnits) return std::string(stem) + number + std::string(ext);
  // The extension stays when, even with the longest number, it leaves half the name to the stem.
  const size_t longestNumber = base::Sprintf(" (%d)", kMaxNameTries).size();
  if (extUnits + longestNumber <= r.maxUnits / 2) {
    const size_t keep = fittingPrefix(stem, r.maxUnits - number.size() - extUnits, r);
    return std::string(stem.substr(0, keep)) + number + std::string(ext);
  }
  const size_t room = r.maxUnits > number.size() ? r.maxUnits - number.size() : 0;
  std::string cut(name.substr(0, fittingPrefix(name, room, r)));
  if (number.empty()) {
    cut = trimNameEnd(std::move(cut));
    if (cut.empty()) cut = "received.bin";
  }
  return cut + number;
}

std::string safePathElement(std::string_view name) { return numberedName(sanitizeElement(name), 1, nativeNames()); }

namespace {

// Puts a file at path, failing with kFileExists when the name is taken.
using placeFn = std::function<base::Error(const fs::path& path)>;

base::Result<std::string> placeNoClobber(const fs::path& folder, std::string_view rawName, const placeFn& place,
                                         platform::FileAccess& files) {
  // Only the last element of a name that holds separators.
  if (const size_t sep = rawName.find_last_of("/\\"); sep != std::string_view::npos) rawName.remove_prefix(sep + 1);
  // Numbered names are made from the whole name, so that each is cut from the same stem.
  const std::string name = sanitizeElement(rawName);
  const std::string first = numberedName(name, 1, nativeNames());
  const auto tooLong = [](const fs::path& p) { return p.native().size() > kMaxPathBytes; };
  const auto errTooLong = [](const fs::path& p) { return base::Error("path too long: " + base::PathToUTF8(p)); };
  if (tooLong(folder / first)) return errTooLong(folder / first);
  if (base::Error e = files.MakeDirs(folder, kFolderMode)) return e;
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const fs::path path = folder / numberedName(name, n, nativeNames());
    if (tooLong(path)) return errTooLong(path);
    if (base::Error e = place(path)) {
      if (e.Is(platform::kFileExists)) continue;
      return e;
    }
    return base::PathToUTF8(path);
  }
  return base::Error(base::Sprintf("no free name for %s in %s", first, base::PathToUTF8(folder)));
}

// The folder and name a batch file goes to: its parts split and checked again, so that no
// part can leave the receive folder; folders too long for the file system are shortened
// like names (the file's own name is shortened, and numbered, when it is placed).
std::pair<fs::path, std::string> batchPlace(const std::vector<std::string>& parts) {
  std::vector<std::string> clean;
  for (const auto& part : parts) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find_first_of("/\\", start);
      if (end == std::string::npos) end = part.size();
      const std::string_view piece = base::TrimSpace(std::string_view(part).substr(start, end - start));
      if (!piece.empty() && piece != "." && piece != "..") clean.push_back(sanitizeElement(piece));
      start = end + 1;
    }
  }
  if (clean.empty()) clean.push_back("received.bin");
  fs::path folder = receiveDir();
  for (size_t i = 0; i + 1 < clean.size(); ++i) folder /= numberedName(clean[i], 1, nativeNames());
  return {folder, clean.back()};
}

placeFn publishTo(platform::SpoolFile& spool) {
  return [&spool](const fs::path& path) { return spool.Publish(path); };
}

// The first name placeNoClobber tries.
fs::path firstPlace(const fs::path& folder, std::string_view rawName) {
  if (const size_t sep = rawName.find_last_of("/\\"); sep != std::string_view::npos) rawName.remove_prefix(sep + 1);
  return folder / numberedName(sanitizeElement(rawName), 1, nativeNames());
}

}  // namespace

base::Result<std::string> saveFileNoClobber(const fs::path& folder, std::string_view rawName,
                                            std::span<const uint8_t> content, platform::FileAccess& files) {
  // The file is created exclusively, and removed again when writing fails.
  const placeFn create = [&](const fs::path& path) -> base::Error {
    auto w = files.CreateNew(path, kFileMode);
    if (!w) return w.error();
    base::Error e = (*w)->Write(content);
    if (base::Error c = (*w)->Close(); !e) e = c;
    if (e) files.Remove(path);
    return e;
  };
  return placeNoClobber(folder, rawName, create, files);
}

base::Result<std::string> saveIncomingFile(std::string_view name, std::span<const uint8_t> content,
                                           platform::FileAccess& files) {
  return saveFileNoClobber(receiveDir(), name, content, files);
}

base::Result<std::string> saveBatchFile(const std::vector<std::string>& parts, std::span<const uint8_t> content,
                                        platform::FileAccess& files) {
  if (parts.empty()) return base::Error("empty path");
  const auto [folder, name] = batchPlace(parts);
  return saveFileNoClobber(folder, name, content, files);
}

fs::path incomingFilePath(std::string_view name) { return firstPlace(receiveDir(), name); }

fs::path batchFilePath(const std::vector<std::string>& parts) {
  const auto [folder, name] = batchPlace(parts);
  return firstPlace(folder, name);
}

base::Result<std::string> publishIncomingFile(std::string_view name, platform::SpoolFile& spool,
                                              platform::FileAccess& files) {
  return placeNoClobber(receiveDir(), name, publishTo(spool), files);
}

base::Result<std::string> publishBatchFile(const std::vector<std::string>& parts, platform::SpoolFile& spool,
                                           platform::FileAccess& files) {
  if (parts.empty()) return base::Error("empty path");
  const auto [folder, name] = batchPlace(parts);
  return placeNoClobber(folder, name, publishTo(spool), files);
}

}  // namespace tandril
