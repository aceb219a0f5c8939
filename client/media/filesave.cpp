#include "client/media/filesave.h"

#include <algorithm>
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

// A relative folder is taken from the current folder as it is read, so that the paths
// saved in it, and the file URIs made of them, are absolute.
std::string absoluteDir(const std::string& dir) {
  if (dir.empty()) return dir;
  std::error_code ec;
  fs::path abs = fs::absolute(base::PathFromUTF8(dir), ec);
  return ec ? dir : base::PathToUTF8(abs);
}
}  // namespace

void SetReceiveDir(std::string_view dir) { gReceiveDir.store(std::make_shared<const std::string>(base::TrimSpace(dir))); }

std::string configuredReceiveDir() { return absoluteDir(*gReceiveDir.load()); }

std::string defaultReceiveDirFrom(const std::optional<fs::path>& downloads, const std::optional<fs::path>& configDir,
                                  platform::FileAccess& files) {
  if (downloads && !downloads->empty() && files.IsDir(*downloads)) return absoluteDir(base::PathToUTF8(*downloads / "Tandril"));
  if (configDir && !configDir->empty()) return absoluteDir(base::PathToUTF8(*configDir / "Tandril" / "received"));
  return absoluteDir("Tandril-received");
}

std::string defaultReceiveDir() {
  return defaultReceiveDirFrom(platform::DownloadsDir(), platform::ConfigDir(), platform::FileAccess::Real());
}

std::string receiveDir() {
  std::string dir = configuredReceiveDir();
  return dir.empty() ? defaultReceiveDir() : dir;
}

fs::path receiveDirPath() { return base::PathFromUTF8(receiveDir()); }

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

// Characters that show nothing of their own but can change how a name reads: the
// direction marks, overrides and isolates, zero-width spaces, the byte order mark,
// invisible operators, line and paragraph separators, interlinear annotation marks, tags.
// The zero-width joiner and non-joiner stay: they shape emoji and several scripts.
bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

bool replaced(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // control characters
  if (invisible(c)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': case '/': case '\\':
      return true;
    default:
      return false;
  }
}

// Device names that Windows reserves in every folder, with or without an extension.
bool reservedOnWindows(std::string_view name) {
  std::string stem = base::ToLower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 7> plain = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (auto r : plain)
    if (stem == r) return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
  // A digit 0-9, or a superscript one, two or three.
  static const std::array<std::string_view, 13> digits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                          "\u00B9", "\u00B2", "\u00B3"};
  const std::string_view rest = std::string_view(stem).substr(3);
  return std::find(digits.begin(), digits.end(), rest) != digits.end();
}

// The extension runs from the last dot to the end; a leading dot starts none (".bashrc").
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, ""};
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

// Without leading spaces, and without the trailing dots and spaces, which Windows drops from
// names. One pass: a name can be 64 KiB of them.
std::string trimNameEnd(std::string s) {
  const std::string_view v = base::TrimSpace(s);
  size_t end = 0;
  for (size_t i = 0; i < v.size();) {
    const base::DecodedRune d = base::DecodeRune(v.substr(i));
    i += d.size;
    if (d.rune != U'.' && !base::IsSpace(d.rune)) end = i;
  }
  return std::string(v.substr(0, end));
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

namespace {

std::string numbered(std::string_view name, std::string_view stem, std::string_view ext, int n, const nameRules& r) {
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

}  // namespace

std::string numberedName(std::string_view name, int n, const nameRules& r) {
  const auto [stem, ext] = splitExt(name);
  return numbered(name, stem, ext, n, r);
}

std::string numberedFolderName(std::string_view name, int n, const nameRules& r) { return numbered(name, name, "", n, r); }

base::Error pathTooLong(std::string_view path) {
  return base::Error::Wrap(kPathTooLong.Text() + ": " + std::string(path), kPathTooLong);
}

bool emptyPathPart(std::string_view part) { return trimNameEnd(std::string(part)).empty(); }

std::string safePathElement(std::string_view name) { return numberedName(sanitizeElement(name), 1, nativeNames()); }

namespace {

// Puts a file at path, failing with kFileExists when the name is taken.
using placeFn = std::function<base::Error(const fs::path& path)>;

// folderThere: the folder is known to be there, and is not made.
base::Result<std::string> placeNoClobber(const fs::path& folder, std::string_view rawName, const placeFn& place,
                                         platform::FileAccess& files, bool folderThere = false) {
  // Only the last element of a name that holds separators.
  if (const size_t sep = rawName.find_last_of("/\\"); sep != std::string_view::npos) rawName.remove_prefix(sep + 1);
  // Numbered names are made from the whole name, so that each is cut from the same stem.
  const std::string name = sanitizeElement(rawName);
  const std::string first = numberedName(name, 1, nativeNames());
  const auto tooLong = [](const fs::path& p) { return p.native().size() > kMaxPathBytes; };
  const auto errTooLong = [](const fs::path& p) { return pathTooLong(base::PathToUTF8(p)); };
  if (const fs::path p = folder / base::PathFromUTF8(first); tooLong(p)) return errTooLong(p);
  if (!folderThere) {
    if (base::Error e = files.MakeDirs(folder, kFolderMode)) return e;
  }
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const fs::path path = folder / base::PathFromUTF8(numberedName(name, n, nativeNames()));
    if (tooLong(path)) return errTooLong(path);
    if (base::Error e = place(path)) {
      if (e.Is(platform::kFileExists)) continue;
      return e;
    }
    return base::PathToUTF8(path);
  }
  return base::Error(base::Sprintf("no free name for %s in %s", first, base::PathToUTF8(folder)));
}

// Where a batch file goes.
struct batchSpot {
  fs::path folder;
  std::string name;
  std::string key;          // the cleaned relative folder
  bool there = false;       // the folder was found there, every folder above it too
  bool remembered = false;  // from folders
};

// The parts split and checked again: every one a single, safe path element.
std::vector<std::string> cleanParts(const std::vector<std::string>& parts) {
  std::vector<std::string> clean;
  for (const auto& part : parts) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find_first_of("/\\", start);
      if (end == std::string::npos) end = part.size();
      const std::string_view piece = base::TrimSpace(std::string_view(part).substr(start, end - start));
      if (!emptyPathPart(piece)) clean.push_back(sanitizeElement(piece));
      start = end + 1;
    }
  }
  if (clean.empty()) clean.push_back("received.bin");
  return clean;
}

// The folder and name a batch file goes to: its parts split and checked again, so that no
// part can leave the receive folder, and parts of dots and blanks only dropped; folders
// too long for the file system are shortened like names (the file's own name is
// shortened, and numbered, when it is placed). A folder whose name a file already has is
// numbered as names are: "a (2)", the first such name that is a folder or free. With
// folders, a relative folder placed before is taken as it was placed then.
base::Result<batchSpot> batchPlace(const std::vector<std::string>& parts, platform::FileAccess& files,
                                   batchFolders* folders) {
  std::vector<std::string> own;
  const std::vector<std::string>& clean = folders ? folders->cleaned(parts) : (own = cleanParts(parts));
  batchSpot spot;
  spot.name = clean.back();
  // Cleaned parts hold no separator: joined with one, they name the relative folder.
  for (size_t i = 0; i + 1 < clean.size(); ++i) {
    if (i) spot.key += '/';
    spot.key += clean[i];
  }
  if (folders) {
    if (const fs::path* known = folders->find(spot.key)) {
      spot.folder = *known;
      spot.there = spot.remembered = true;
      return spot;
    }
  }
  // One path, grown by a part at a time; each try replaces only its last element. A folder
  // not placed before goes to the receive folder as it is now.
  fs::path folder = folders ? folders->root(true) : receiveDirPath();
  bool there = true;
  for (size_t i = 0; i + 1 < clean.size(); ++i) {
    folder /= base::PathFromUTF8(numberedFolderName(clean[i], 1, nativeNames()));
    for (int n = 1;; ++n) {
      if (folder.native().size() > kMaxPathBytes) return pathTooLong(base::PathToUTF8(folder));
      if (there && files.IsDir(folder)) break;
      // Below a folder that is not there, nothing is.
      auto taken = there ? files.Exists(folder) : base::Result<bool>(false);
      if (!taken) return taken.error();
      if (!*taken || n == kMaxNameTries) {
        there = false;
        break;
      }
      folder.replace_filename(base::PathFromUTF8(numberedFolderName(clean[i], n + 1, nativeNames())));
    }
  }
  spot.folder = std::move(folder);
  // The receive folder itself is made, or found, when the file is placed, unless it was made
  // for this file's spool.
  if (spot.key.empty() && folders && folders->rootMade())
    spot.there = spot.remembered = true;
  else
    spot.there = there && !spot.key.empty();
  return spot;
}

placeFn publishTo(platform::SpoolFile& spool) {
  return [&spool](const fs::path& path) { return spool.Publish(path); };
}

// The first name placeNoClobber tries.
fs::path firstPlace(const fs::path& folder, std::string_view rawName) {
  if (const size_t sep = rawName.find_last_of("/\\"); sep != std::string_view::npos) rawName.remove_prefix(sep + 1);
  return folder / base::PathFromUTF8(numberedName(sanitizeElement(rawName), 1, nativeNames()));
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
  return saveFileNoClobber(receiveDirPath(), name, content, files);
}

base::Result<std::string> saveBatchFile(const std::vector<std::string>& parts, std::span<const uint8_t> content,
                                        platform::FileAccess& files) {
  if (parts.empty()) return base::Error("empty path");
  auto spot = batchPlace(parts, files, nullptr);
  if (!spot) return spot.error();
  return saveFileNoClobber(spot->folder, spot->name, content, files);
}

fs::path incomingFilePath(std::string_view name) { return firstPlace(receiveDirPath(), name); }

fs::path batchFilePath(const std::vector<std::string>& parts, platform::FileAccess& files, batchFolders* folders) {
  auto spot = batchPlace(parts, files, folders);
  if (!spot) return folders ? folders->root() : receiveDirPath();
  return firstPlace(spot->folder, spot->name);
}

base::Result<std::string> publishIncomingFile(std::string_view name, platform::SpoolFile& spool,
                                              platform::FileAccess& files) {
  return placeNoClobber(receiveDirPath(), name, publishTo(spool), files);
}

base::Result<std::string> publishBatchFile(const std::vector<std::string>& parts, platform::SpoolFile& spool,
                                           platform::FileAccess& files, batchFolders* folders) {
  if (parts.empty()) return base::Error("empty path");
  auto spot = batchPlace(parts, files, folders);
  if (!spot) return spot.error();
  auto saved = placeNoClobber(spot->folder, spot->name, publishTo(spool), files, spot->there);
  if (!saved && spot->remembered && saved.error().Is(platform::kFileNotFound)) {
    // The folder went, or is no folder any more, since it was remembered.
    folders->forget();
    spot = batchPlace(parts, files, folders);
    if (!spot) return spot.error();
    saved = placeNoClobber(spot->folder, spot->name, publishTo(spool), files, spot->there);
  }
  if (saved && folders && !spot->key.empty()) folders->keep(spot->key, spot->folder);
  return saved;
}

const fs::path& batchFolders::root(bool fresh) {
  std::shared_ptr<const std::string> conf = gReceiveDir.load();
  // A relative folder is read anew: it follows the current folder.
  if (!fresh && configured_ && conf == configured_ && !relative_) return root_;
  fs::path dir = base::PathFromUTF8(conf->empty() ? defaultReceiveDir() : absoluteDir(*conf));
  if (!configured_ || dir != root_) {
    forget();
    root_ = std::move(dir);
  }
  relative_ = !conf->empty() && !base::PathFromUTF8(*conf).is_absolute();
  configured_ = std::move(conf);
  return root_;
}

base::Error batchFolders::makeRoot(platform::FileAccess& files) {
  const fs::path& dir = root();
  if (rootMade_) return {};
  if (base::Error e = files.MakeDirs(dir, kFolderMode)) return e;
  rootMade_ = true;
  return {};
}

const std::vector<std::string>& batchFolders::cleaned(const std::vector<std::string>& parts) {
  // Never empty once made: a path of no usable part is named "received.bin".
  if (lastClean_.empty() || parts != lastParts_) {
    lastClean_ = cleanParts(parts);
    lastParts_ = parts;
  }
  return lastClean_;
}

const fs::path* batchFolders::find(const std::string& key) {
  root();  // a change of the configured folder forgets the folders in the old one
  auto it = folders_.find(key);
  return it == folders_.end() ? nullptr : &it->second;
}

void batchFolders::keep(const std::string& key, const fs::path& folder) {
  if (folders_.size() >= kMaxFolders && !folders_.count(key)) folders_.clear();
  folders_[key] = folder;
}

void batchFolders::forget() {
  folders_.clear();
  configured_.reset();
  rootMade_ = false;
}

}  // namespace tandril
