/*
 * Collects diagnostic material and packs it into a ZIP archive. ExportDiagnostics drives the work:
 * it creates a temporary file, lets ZipWriter fill it with the summary, the logs, the scrubbed
 * configuration and the crash reports, closes it and renames it to its final name. A source that
 * cannot be read is left out or replaced by a text giving the reason, while a failure to create,
 * close or rename the archive ends the export and removes the temporary file. The helpers at the
 * top hide the differences between Windows and POSIX in time zones and file names.
 */
#include "client/services/diag.h"

#include <zip.h>
#ifdef _WIN32
#include <windows.h>
#include <iowin32.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/pathutf8.h"
#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/crashlog.h"
#include "client/core/version.h"
#include "platform/fileerr.h"
#include "platform/userdirs.h"

namespace tandril {

namespace fs = std::filesystem;

namespace {

// The limit handed to ReadFile: 16 * 1,048,576 = 16,777,216 bytes.
constexpr size_t kMaxConfigRead = 16 << 20;
// The general-purpose flag that marks the entry name as UTF-8.
constexpr uLong kZipUTF8 = 1 << 11;

// Both variants fill the caller's struct instead of a static one shared between threads; note that
// their arguments come in opposite order.
std::tm localTm(base::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

std::tm utcTm(base::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  return tm;
}

#ifdef _WIN32
// The capitals of the zone's name, as its abbreviation: "China Standard Time" gives "CST".
std::string zoneAbbrev(const wchar_t* name) {
  std::string out;
  for (const wchar_t* c = name; *c; ++c)
    if (*c >= L'A' && *c <= L'Z') out += static_cast<char>(*c);
  if (out == "CUT") out = "UTC";  // "Coordinated Universal Time"
  return out;
}
#endif

// The zone's abbreviation and its offset from UTC in seconds at the instant t.
std::pair<std::string, int64_t> zoneAt(base::WallTime t, const std::tm& local) {
#ifdef _WIN32
  std::tm copy = local;
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: 20:00
  // local at 12:00 UTC gives 28800 seconds. It may rewrite its argument, hence the copy.
  const int64_t offset = static_cast<int64_t>(_mkgmtime(&copy)) -
                         static_cast<int64_t>(std::chrono::system_clock::to_time_t(t));
  TIME_ZONE_INFORMATION tz{};
  const DWORD kind = ::GetTimeZoneInformation(&tz);
  // Windows reports the zone's state now, while tm_isdst belongs to the instant t; the daylight
  // name needs both to agree.
  const wchar_t* name = (kind == TIME_ZONE_ID_DAYLIGHT && local.tm_isdst > 0) ? tz.DaylightName : tz.StandardName;
  // After a failed call the names are not usable; an empty one gives an empty abbreviation.
  if (kind == TIME_ZONE_ID_INVALID) name = L"";
  return {zoneAbbrev(name), offset};
#else
  (void)t;
  return {local.tm_zone ? local.tm_zone : "", static_cast<int64_t>(local.tm_gmtoff)};
#endif
}

#ifdef _WIN32
// The archive is opened by its wide name: a narrow one would go through the ANSI code page.
zipFile openZip(const fs::path& p) {
  zlib_filefunc64_def ffunc;
  fill_win32_filefunc64W(&ffunc);
  return zipOpen2_64(p.c_str(), APPEND_STATUS_CREATE, nullptr, &ffunc);
}
#else
zipFile openZip(const fs::path& p) { return zipOpen64(p.c_str(), APPEND_STATUS_CREATE); }
#endif

// strftime returns 0 when the result does not fit into the 64 bytes, which makes the string empty.
std::string formatTm(const std::tm& tm, const char* fmt) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// A ZIP writer over one file; entries are compressed with Deflate, carry no modification
// time and mark their names as UTF-8.
class ZipWriter {
 public:
  // Opening may fail, so ok() has to be checked before an entry is begun. One entry is open at a
  // time: begin, any number of writes, end.
  explicit ZipWriter(const fs::path& p) : zf_(openZip(p)) {}
  ~ZipWriter() {
    // Covers an early return; after close() the handle is null and is not closed twice.
    if (zf_) zipClose(zf_, nullptr);
  }
  bool ok() const { return zf_ != nullptr; }

  bool begin(const std::string& name) {
    zip_fileinfo zi{};
    // A zero DOS time means "none"; minizip derives it from tmz_date unless that gives 0,
    // which month UINT_MAX (month + 1 wraps to 0) of day 0, year 0 does.
    zi.tmz_date.tm_mon = UINT_MAX;
    zi.dosDate = 0;
    // Negative window bits ask for raw Deflate data without the zlib header, as the ZIP format
    // stores it.
    return zipOpenNewFileInZip4_64(zf_, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                   0, 0, kZipUTF8, 0) == ZIP_OK;
  }
  bool write(const void* data, size_t n) {
    // The length has to fit an unsigned; addFile passes at most 65,536 bytes at a time.
    return zipWriteInFileInZip(zf_, data, static_cast<unsigned>(n)) == ZIP_OK;
  }
  void end() { zipCloseFileInZip(zf_); }

  void addText(const std::string& name, const std::string& text) {
    if (!begin(name)) return;
    write(text.data(), text.size());
    end();
  }
  // The source is opened before the entry is begun, so a missing log leaves no empty entry behind.
  // Errors are not reported to the caller, which lets the export go on with the other files.
  void addFile(const std::string& name, const fs::path& p) {
    auto in = platform::FileAccess::Real().OpenRead(p);
    if (!in) return;
    if (!begin(name)) return;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = (*in)->Read(buf);
      // A read error ends the entry just as the end of the file does; what was read before it
      // stays in the archive.
      if (!n || *n == 0 || !write(buf.data(), *n)) break;
    }
    end();
  }
  // Completes the archive.
  base::Error close() {
    const int rc = zipClose(zf_, nullptr);
    // zipClose releases the handle even when it fails, so it is cleared before the result is
    // looked at.
    zf_ = nullptr;
    if (rc != ZIP_OK) return base::Errorf("zip: close failed (%d)", rc);
    return {};
  }

 private:
  zipFile zf_;
};

// Ignores a missing file and a failed removal alike, so callers can still return the error that
// led here.
void removeIfThere(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Changes the bytes A to Z alone, which leaves multi-byte UTF-8 characters intact.
std::string foldASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The program's own crash reports ("Tandril-….crash"), and the dumps of its executable
// ("<executable>.<pid>.dmp", in any case, as the system names them). The dumps of the voice
// helper hold its secret and stay out.
bool ownCrashReport(const std::string& name, const std::string& exeDot) {
  if (name.rfind("Tandril-", 0) == 0) return true;
  // exeDot comes already folded and with its final dot, so "tandril.exe." matches
  // "Tandril.EXE.1234.dmp". It is tested for empty because an empty prefix would match every name.
  return !exeDot.empty() && foldASCII(name).rfind(exeDot, 0) == 0;
}

}  // namespace

// Gives an empty list when the folder is unknown or cannot be listed to its end, not a partial
// one.
std::vector<fs::path> systemCrashReports() {
  auto dir = platform::CrashDumpDir();
  if (!dir) return {};
  auto exe = platform::ExecutablePath();
  // Left empty when the executable's path is unknown; then reports are recognised by the
  // "Tandril-" prefix alone.
  const std::string exeDot = exe ? foldASCII(base::PathToUTF8(exe->filename())) + "." : std::string();
  struct Report {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Report> found;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathToUTF8(it->path().filename());
    std::error_code sec;
    if (!ownCrashReport(name, exeDot) || it->is_directory(sec)) continue;
    fs::file_time_type t = fs::last_write_time(it->path(), sec);
    // A report whose time cannot be read is kept, but sorts behind all dated ones.
    if (sec) t = fs::file_time_type::min();
    found.push_back({it->path(), t});
  }
  if (ec) return {};
  // Reports of equal time keep the order in which the folder listed them.
  std::stable_sort(found.begin(), found.end(), [](const Report& a, const Report& b) { return a.time > b.time; });
  std::vector<fs::path> out;
  for (size_t i = 0; i < found.size() && i < kMaxCrashReports; ++i) out.push_back(found[i].path);
  return out;
}

// Edits the parsed JSON rather than a typed configuration, so fields this code does not know
// appear as well. Failures come back as text, which gives the archive an entry in each case.
std::string scrubbedConfig() {
  auto data = base::ReadFile(ConfigPath(), kMaxConfigRead);
  if (!data) return "读不到配置文件:" + data.error().Text();
  auto doc = base::Parse<nlohmann::json>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!doc) return "配置文件解析失败:" + doc.error().Text();
  // An array or a number parses too, but has no keys to replace and would be dumped as it stands.
  if (!doc->is_object()) return "配置文件解析失败:json: the file does not hold an object";
  // A key that is present is replaced whatever its type; an absent one is not added.
  for (const char* key : {"token", "e2e_key", "code"})
    if (doc->contains(key)) (*doc)[key] = "(已抹掉)";
  if (auto it = doc->find("phone"); it != doc->end() && it->is_string())
    *it = maskPhone(it->get<std::string>());
  return base::Dump(*doc, 2);
}

std::string diagSummary(base::Clock& clock) {
  // Read once, so that local time, UTC and the zone offset describe the same instant.
  const base::WallTime now = clock.WallNow();
  const std::tm local = localTm(now);
  const std::tm utc = utcTm(now);
  const auto [zone, offset] = zoneAt(now, local);
  const auto reports = systemCrashReports();

  std::string s = "Tandril 诊断包\n";
  s += base::Sprintf("生成时间   %s\n", formatTm(local, "%Y-%m-%d %H:%M:%S"));
  s += base::Sprintf("时区       %s (UTC%+d)\n", zone, offset / 3600);
  s += base::Sprintf("UTC 时间   %s\n", formatTm(utc, "%Y-%m-%d %H:%M:%S"));
  s += base::Sprintf("版本       %s\n", VersionLine());
  s += base::Sprintf("平台       %s/%s  %d 核\n", PlatformOS(), PlatformArch(),
                     static_cast<int64_t>(std::thread::hardware_concurrency()));
  s += base::Sprintf("日志       %s\n", LogPath());
  if (prevCrashed()) {
    s += "上次运行   异常结束(没有退出行)\n";
    s += base::Sprintf("  最后一行 %s\n", prevCrashLine());
  } else {
    s += "上次运行   正常结束\n";
  }
  s += base::Sprintf("系统崩溃报告 %d 份\n", static_cast<int64_t>(reports.size()));
  for (const auto& r : reports) s += base::Sprintf("  %s\n", r);
  s += "\n怎么看:\n";
  s += "  · tandril.log 里最后一行以「·」开头的,就是崩溃前程序正在做的那一步。\n";
  s += "  · 有「!!!」的行是已经被拦下并跳过的错误,不致命,但常常是同一个病根。\n";
  s += "  · 有「──── 启动」却没有对应的「──── 退出」,说明那一次是崩的,不是用户退的。\n";
  s += "  · 系统崩溃报告目录为空 + 日志里也没有栈 = 多半是被系统结束的,不是程序自己崩的。\n";
  return s;
}

// The final name appears only after the archive is complete, so a failed export leaves an earlier
// archive of the same minute in place.
base::Result<fs::path> ExportDiagnostics(base::Clock& clock) {
  const fs::path dir = ConfigDir() / base::PathFromUTF8("诊断");
  if (auto err = platform::MakeDirs(dir, 0700)) return err;
  const std::string stamp = formatTm(localTm(clock.WallNow()), "%Y%m%d-%H%M");
  const fs::path out = dir / base::PathFromUTF8(base::Sprintf("Tandril诊断-%s-%s.zip", std::string(kVersionNumber), stamp));

  // Written under a temporary name and renamed over an archive of the same minute at the end.
  auto rnd = base::RandomBytes(8);
  if (!rnd) return rnd.error();
  const fs::path tmp = dir / base::PathFromUTF8(".tmp-" + base::ToHex(*rnd) + ".zip");
  {
    // Creating the file first fixes its mode at 0600; minizip then opens the existing file by path
    // and keeps that mode. It is closed at once because the ZIP writer opens its own handle.
    auto f = base::CreateExclusive(tmp, 0600);
    if (!f) return f.error();
    if (auto err = f->Close()) {
      removeIfThere(tmp);
      return err;
    }
  }
  ZipWriter zip(tmp);
  if (!zip.ok()) {
    removeIfThere(tmp);
    return base::Error("zip: cannot open " + base::PathToUTF8(tmp));
  }
  zip.addText("说明.txt", diagSummary(clock));
  zip.addFile("tandril.log", LogPath());
  zip.addFile("tandril.log.old", base::PathFromUTF8(base::PathToUTF8(LogPath()) + ".old"));
  zip.addText("config-已脱敏.json", scrubbedConfig());
  for (const auto& r : systemCrashReports()) zip.addFile("系统崩溃报告/" + base::PathToUTF8(r.filename()), r);
  // Must come before the rename: closing writes the ZIP's central directory, without which the
  // archive is unreadable, and Windows does not normally rename a file that is still open.
  if (auto err = zip.close()) {
    removeIfThere(tmp);
    return err;
  }
  std::error_code ec;
  // Source and target share a folder, so this is a rename within one file system, not a copy.
  fs::rename(tmp, out, ec);
  if (ec) {
    removeIfThere(tmp);
    return base::Error("rename " + base::PathToUTF8(tmp) + ": " + ec.message());
  }
  Logf("已生成诊断包:%s", out);
  return out;
}

}  // namespace tandril
