/*
 * Looks up the published release, compares it with the running version, and downloads and starts
 * the Windows installer. fetchReleaseViaEntrance obtains a ReleaseInfo through fetchRelease and
 * decodeRelease, and its methods answer whether an update is due. downloadInstaller puts the
 * installer into the cache folder once its SHA-256 matches the record, and runInstaller hashes the
 * file again just before starting it. UpdateEnv can supply the clock, the entrance picker and the
 * shell; unset ones fall back to the defaults.
 */
#include "client/services/update.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/account/entrance.h"
#include "client/account/httpc.h"
#include "client/core/version.h"
#include "platform/fileerr.h"
#include "platform/shellexec.h"
#include "platform/userdirs.h"

namespace tandril {

namespace fs = std::filesystem;

namespace {

base::Clock& updateClock(const UpdateEnv& env) { return env.clock ? *env.clock : base::Clock::Real(); }
const entrancePicker& pickerOf(const UpdateEnv& env) { return env.picker ? *env.picker : defaultPicker(); }

// Host and port of the first official entrance.
std::string firstHost() {
  const auto list = officialEntrances();
  if (list.empty()) return {};
  auto u = boost::urls::parse_uri_reference(list[0]);
  return u ? std::string(u->encoded_host_and_port()) : std::string();
}

std::string_view dropV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool endsWithExe(std::string_view name) {
  // The length test comes first because size() - 4 is unsigned and would wrap for a shorter name.
  return name.size() >= 4 && lowerASCII(name.substr(name.size() - 4)) == ".exe";
}

// A plain file name: no folder, drive or stream parts and nothing the file system treats specially.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned char, so the UTF-8 bytes from 0x80 up are not negative and do not fall under
  // the test for control characters.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text) {
  std::string_view s = dropV(base::TrimSpace(text));
  std::array<uint64_t, 3> out{0, 0, 0};
  size_t n = 0;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Stops a fourth part before it could be written past the end of out.
    if (n == 3 || part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[n]);
    // Digits alone can still fail here: a number too large for 64 bits is reported as out of
    // range.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    ++n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Compares numbers, not text, so 1.10 is above 1.9. If either side cannot be parsed the result is
// 0, and IsNewer and Mandatory then both say no.
int compareVersion(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return 0;
  for (size_t i = 0; i < 3; ++i) {
    if ((*x)[i] < (*y)[i]) return -1;
    if ((*x)[i] > (*y)[i]) return 1;
  }
  return 0;
}

bool ReleaseInfo::IsNewer() const { return compareVersion(kVersionNumber, Version) < 0; }

bool ReleaseInfo::Mandatory() const { return !MinVersion.empty() && compareVersion(kVersionNumber, MinVersion) < 0; }

// Prefers the installer, then the release page, then the root of the first official entrance.
std::string ReleaseInfo::DownloadURL() const {
  if (!Windows.empty()) return Windows;
  if (!Page.empty()) return Page;
  return "https://" + firstHost() + "/";
}

std::pair<std::string, std::string> ReleaseInfo::installerAsset() const { return {Windows, WindowsSHA256}; }

std::string defaultReleaseURL() { return "https://" + firstHost() + "/version.json"; }

base::Result<ReleaseInfo> decodeRelease(std::string_view body) {
  auto doc = base::Parse<nlohmann::json>(body);
  if (!doc) return doc.error();
  if (!doc->is_object() && !doc->is_null()) return base::Error("json: version file is not an object");
  ReleaseInfo r;
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &r.Version},         {"notes", &r.Notes},
      {"windows", &r.Windows},         {"mac_pkg", &r.MacPKG},
      {"mac_dmg", &r.MacDMG},          {"page", &r.Page},
      {"min_version", &r.MinVersion},  {"windows_sha256", &r.WindowsSHA256},
      {"mac_pkg_sha256", &r.MacPKGSHA256},
  };
  for (const auto& [key, field] : fields) {
    auto v = base::GetOptional<std::string>(*doc, key);
    if (!v) return v.error();
    // An absent field leaves its string empty. For the version that ends in an error below, since
    // an empty text does not parse.
    if (*v) *field = **v;
  }
  // " v1.2.3 " is stored as "1.2.3"; "vv1.2.3" keeps one "v" and is refused by the next check.
  r.Version = std::string(dropV(base::TrimSpace(r.Version)));
  // parseVersion would drop another "v" and blanks; the record keeps none.
  if (!parseVersion(r.Version) || r.Version != dropV(base::TrimSpace(r.Version)))
    return base::Error("bad version in response: " + r.Version);
  return r;
}

base::Result<ReleaseInfo> fetchRelease(const base::Context& ctx, const std::string& url, const UpdateEnv& env) {
  HttpClient client(updateClock(env));
  HttpRequest req;
  req.url = url;
  req.user_agent = UserAgentWithOS();
  req.headers = {{"Cache-Control", "no-cache"}};
  req.timeout = kVersionFileTimeout;
  req.max_body = kVersionFileMax;
  auto resp = client.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return base::Errorf("HTTP %d", resp->status);
  return decodeRelease(resp->body);
}

// Tries the picked entrance first and then, once, the default address. An unusable answer, such as
// a status other than 200 or a body that does not decode, leads to the second attempt too.
base::Result<ReleaseInfo> fetchReleaseViaEntrance(const base::Context& ctx, const UpdateEnv& env) {
  const std::string def = defaultReleaseURL();
  const std::string url = viaEntrance(def, pickerOf(env));
  auto r = fetchRelease(ctx, url, env);
  // No second attempt when it would go to the same address or when the caller's context has ended.
  if (r || url == def || ctx.Done()) return r;
  return fetchRelease(ctx, def, env);
}

base::Result<fs::path> updateCacheDir() {
  auto cache = platform::CacheDir();
  if (!cache) return base::Error("no cache folder for this user");
  const fs::path dir = *cache / "Tandril" / "update";
  if (auto err = platform::MakeDirs(dir, 0755)) return err;
  return dir;
}

namespace {

base::Result<std::string> readerSHA256(platform::FileReader& in) {
  base::Sha256 h;
  // Reading in 256 KiB pieces keeps memory use independent of the installer's size.
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), *n));
  }
  return base::ToHex(h.Final());
}

}  // namespace

base::Result<std::string> fileSHA256(const fs::path& p) {
  auto in = platform::FileAccess::Real().OpenRead(p);
  if (!in) return in.error();
  return readerSHA256(**in);
}

// The data goes to a ".part" file and gets its final name only after length and checksum have been
// verified, so an interrupted download is not mistaken for an installer.
base::Result<fs::path> downloadInstaller(const base::Context& ctx, const ReleaseInfo& rel, const UpdateEnv& env) {
  const auto [url, sha] = rel.installerAsset();
  if (url.empty()) return base::Error("no installer for this platform");
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "https" || u->encoded_host().empty()) return base::Errorf("bad installer url: %s", url);
  // path() is percent-decoded, so an encoded slash or backslash takes part in the checks below as
  // the real character.
  std::string path = u->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Takes the last segment: "/dl/Setup.exe" has its last slash at index 4 - 1 = 3, so the name
  // starts at 4 and is "Setup.exe".
  const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (!endsWithExe(name) || !plainFileName(name)) return base::Errorf("unexpected installer type: %s", name);
  const std::string want = lowerASCII(base::TrimSpace(sha));
  if (want.empty()) return base::Error("the version file gives no checksum for the installer");

  auto dir = updateCacheDir();
  if (!dir) return dir.error();
  const fs::path target = *dir / base::PathFromUTF8(name);
  const fs::path part = *dir / base::PathFromUTF8(name + ".part");
  // A file from an earlier download is reused if its hash still matches, which spares the
  // transfer.
  if (auto have = fileSHA256(target); have && *have == want) return target;
  std::error_code ec;
  // Clears out other installers and partial files. An outdated file under the target name stays
  // until the rename replaces it.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != target.filename()) removeQuietly(it->path());

  base::File out;
  bool opened = false;
  base::Sha256 hash;
  int64_t copied = 0, declared = -1;
  HttpRequest req;
  req.url = viaEntrance(url, pickerOf(env));
  req.user_agent = UserAgentWithOS();
  // Status and declared length are checked before the file is created, so a refused answer leaves
  // no file.
  req.on_start = [&](int status, int64_t length) -> base::Error {
    if (status != 200) return base::Errorf("HTTP %d", status);
    if (length > kInstallerMax) return base::Errorf("installer too large: %d bytes", length);
    declared = length;
    // A stale ".part" goes first; the new one is created without following a link at its name.
    removeQuietly(part);
    auto f = base::CreateExclusive(part, 0600);
    if (!f) return f.error();
    out = std::move(*f);
    opened = true;
    return {};
  };
  req.sink = [&](std::string_view piece) -> base::Error {
    // The declared length may be missing or wrong, so the bytes received are counted as well,
    // before each write.
    if (copied + static_cast<int64_t>(piece.size()) > kInstallerMax) return base::Error("installer too large");
    const auto bytes = base::AsBytes(piece);
    if (auto err = out.Write(bytes)) return err;
    // Hashing along with the writes spares a second read of the finished file.
    hash.Update(bytes);
    copied += static_cast<int64_t>(piece.size());
    return {};
  };
  HttpClient client(updateClock(env));
  auto resp = client.Do(ctx, req);
  base::Error err = resp.error();
  // Closed on failure as well and before the rename; the first error is the one kept.
  if (base::Error cerr = out.Close(); !err) err = cerr;
  // Skipped when no positive length was declared. It comes before the checksum so that a cut-off
  // transfer gets the more telling message.
  if (!err && opened && declared > 0 && declared != copied)
    err = base::Errorf("download incomplete: %d of %d bytes", copied, declared);
  if (!err && base::ToHex(hash.Final()) != want) err = base::Error("checksum mismatch");
  if (!err) {
    fs::rename(part, target, ec);
    if (ec) err = base::Error("rename " + base::PathToUTF8(part) + ": " + ec.message());
  }
  if (err) {
    removeQuietly(part);
    return err;
  }
  return target;
}

base::Error runInstaller(const fs::path& p, std::string_view sha256, const UpdateEnv& env) {
  // The file checked is the file started: nobody writes, renames or removes it from this
  // check until the shell returns.
  auto pinned = platform::FileAccess::OpenReadDenyingWriters(p);
  if (!pinned) return pinned.error();
  // Hashes through the pinned handle, not by opening the path a second time.
  auto have = readerSHA256(**pinned);
  if (!have) return have.error();
  const std::string want = lowerASCII(base::TrimSpace(sha256));
  if (want.empty() || *have != want) return base::Error("checksum mismatch");
  platform::ShellExec& shell = env.shell ? *env.shell : platform::ShellExec::System();
  const platform::ShellExecResult r = shell.Open("open", p, std::string(kInstallerParams), platform::kSwShowNormal);
  // Released only now, since the pin has to last until the shell has taken the file.
  pinned->reset();
  // ShellExecute reports success with a value above 32.
  if (r.result > 32) return {};
  // Declining the elevation prompt gets its own error, so callers can tell it from a real failure.
  if (r.systemError == platform::kErrorCancelled) return errInstallCanceled;
  return base::Errorf("ShellExecute %d: %v", r.result, r.systemText);
}

}  // namespace tandril
