/*
 * Reduces pictures to brightness prints and remembers for a short time which ones were sent or
 * received, so that a re-encoded copy of the same picture can be told from a new one. printOf
 * builds a coarse and a fine print in one pass over the pixels; echoLog keeps them under its
 * mutex, and isEcho compares a new print with the records still kept. The rest matches process
 * names against a fixed table and builds the notice, where an atomic flag picks the one call that
 * warns.
 */
#include "client/media/imageecho.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf.h"
#include "client/core/i18n.h"

namespace tandril {

namespace {

constexpr size_t kMaxRecords = 16;
constexpr base::Duration kKeep = base::seconds(60);
constexpr base::Duration kNearAge = base::seconds(30);
constexpr double kCoarseNear = 12;
// A fine match within this difference settles the question with a single record; coarse matches
// are weaker and need kNearNeeded records no older than kNearAge.
constexpr int kFineSame = 18;
constexpr int kNearNeeded = 2;

// False when either print is null, so the callers may dereference both after it.
bool sameSize(const imgPrint* a, const imgPrint* b) { return a && b && a->w == b->w && a->h == b->h; }

}  // namespace

printRef imagePrint(std::span<const uint8_t> encoded) {
  DecodedImage d = decodeImage(encoded);
  if (d.err) return nullptr;
  return printOf(d.image);
}

printRef printOf(const Image& img) {
  const int w = img.w, h = img.h;
  if (w <= 0 || h <= 0) return nullptr;
  auto p = std::make_shared<imgPrint>();
  p->w = w;
  p->h = h;
  // Rounds to the nearest whole cell: 100 pixels give 112 / 24 = 4 cells, 10 pixels give 0, raised
  // to 1.
  p->gw = std::clamp((w + 12) / 24, 1, 96);
  p->gh = std::clamp((h + 12) / 24, 1, 96);
  // Rounded up, so a partial block at the right or bottom edge gets its own entry: width 10 makes
  // 3 blocks, the last 2 pixels wide. No block is without pixels, so the division for fine needs
  // no zero test.
  const int fw = (w + 3) / 4, fh = (h + 3) / 4;

  std::vector<int64_t> csum(static_cast<size_t>(p->gw) * p->gh), fsum(static_cast<size_t>(fw) * fh);
  std::vector<int64_t> ccount(csum.size()), fcount(fsum.size());
  std::vector<int> ccol(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) ccol[static_cast<size_t>(x)] = static_cast<int>(int64_t{p->gw} * x / w);
  for (int y = 0; y < h; ++y) {
    const size_t crow = static_cast<size_t>(int64_t{p->gh} * y / h) * p->gw;
    const size_t frow = static_cast<size_t>(y / 4) * fw;
    const uint8_t* px = img.at(0, y);
    for (int x = 0; x < w; ++x, px += 4) {
      int64_t rgb[3];
      const unsigned a = px[3];
      for (int c = 0; c < 3; ++c) rgb[c] = a == 255 ? px[c] : (px[c] * a + 255 * (255 - a) + 127) / 255;
      // The weights add up to 1000, which keeps the sums in exact integers until the division at
      // the end.
      const int64_t l = 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2];
      const size_t ci = crow + static_cast<size_t>(ccol[static_cast<size_t>(x)]);
      const size_t fi = frow + static_cast<size_t>(x / 4);
      csum[ci] += l;
      ++ccount[ci];
      fsum[fi] += l;
      ++fcount[fi];
    }
  }
  p->luma.resize(csum.size());
  for (size_t i = 0; i < csum.size(); ++i)
    p->luma[i] = ccount[i] ? static_cast<float>(static_cast<double>(csum[i]) / static_cast<double>(ccount[i]) / 1000.0) : 0.0f;
  p->fine.resize(fsum.size());
  for (size_t i = 0; i < fsum.size(); ++i)
    p->fine[i] = static_cast<uint8_t>((fsum[i] + fcount[i] * 500) / (fcount[i] * 1000));
  return p;
}

double printDiff(const imgPrint* a, const imgPrint* b) {
  if (!sameSize(a, b) || a->luma.size() != b->luma.size()) return std::numeric_limits<double>::infinity();
  float worst = 0;
  for (size_t i = 0; i < a->luma.size(); ++i) worst = std::max(worst, std::fabs(a->luma[i] - b->luma[i]));
  return worst;
}

int fineDiff(const imgPrint* a, const imgPrint* b) {
  if (!sameSize(a, b) || a->fine.size() != b->fine.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a->fine.size(); ++i) worst = std::max(worst, std::abs(int{a->fine[i]} - int{b->fine[i]}));
  return worst;
}

// The closest of the record's prints counts; infinity remains when none has the same size.
double echoRec::coarse(const imgPrint* p) const {
  double best = std::numeric_limits<double>::infinity();
  for (const auto& f : fps) best = std::min(best, printDiff(p, f.get()));
  return best;
}

int echoRec::fine(const imgPrint* p) const {
  int best = 256;
  for (const auto& f : fps) best = std::min(best, fineDiff(p, f.get()));
  return best;
}

bool echoRec::hasDigest(const echoDigest& d) const {
  return std::find(digests.begin(), digests.end(), d) != digests.end();
}

void echoLog::add(const std::vector<printRef>& prints, const std::vector<echoDigest>& digests, echoWay way) {
  echoRec rec;
  rec.way = way;
  for (const auto& p : prints)
    if (p) rec.fps.push_back(p);
  // A record without prints could never match and would only push out an older one.
  if (rec.fps.empty()) return;
  rec.digests = digests;
  const base::TimePoint now = clock_.Now();
  rec.at = now;
  std::lock_guard<std::mutex> l(mu);
  // Expired records go first, so that a live one is dropped only when the log is still full.
  pruneLocked(now);
  if (recs.size() >= kMaxRecords) recs.pop_front();
  recs.push_back(std::move(rec));
}

bool echoLog::isEcho(const printRef& print, const echoDigest& digest, echoWay way) {
  if (!print) return false;
  const base::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> l(mu);
  pruneLocked(now);
  int near = 0;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    // A record with the same digest holds the same bytes, so it counts for neither test below. For
    // way sent, records of both directions are compared.
    if (it->hasDigest(digest) || (way == echoWay::received && it->way != echoWay::sent)) continue;
    if (it->fine(print.get()) <= kFineSame) return true;
    if (now - it->at <= kNearAge && it->coarse(print.get()) <= kCoarseNear) ++near;
  }
  // Without a fine match, two records aged 10 s with coarse differences 9 and 11 make an echo; if
  // one of them is 40 s old, they do not.
  return near >= kNearNeeded;
}

// The caller holds mu. Stops at the first record young enough, which relies on the oldest being in
// front.
void echoLog::pruneLocked(base::TimePoint now) {
  while (!recs.empty() && now - recs.front().at > kKeep) recs.pop_front();
}

const std::array<remoteSyncApp, 5> remoteSyncApps = {{
    {"todesk", "ToDesk"},
    {"sunloginclient", "向日葵"},
    {"anydesk", "AnyDesk"},
    {"rustdesk", "RustDesk"},
    {"teamviewer", "TeamViewer"},
}};

// Table order decides, not the order of names, when several tools are running.
std::string matchTandrilApp(const std::vector<std::string>& names) {
  std::vector<std::string> norm;
  norm.reserve(names.size());
  for (const auto& n : names) {
    std::string s = base::ToLower(base::TrimSpace(n));
    if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
    norm.push_back(std::move(s));
  }
  for (const auto& app : remoteSyncApps) {
    const std::string_view key = app.key;
    for (const auto& s : norm) {
      if (s == key) return app.display;
      // A longer name counts only when "_" or a blank follows the key: "anydesk_service" matches,
      // "anydeskhelper" does not.
      if (s.size() > key.size() && s.compare(0, key.size(), key) == 0 && (s[key.size()] == '_' || s[key.size()] == ' '))
        return app.display;
    }
  }
  return "";
}

std::vector<std::string> processNames(platform::ProcessList& procs) {
  std::vector<std::string> out;
  auto list = procs.List();
  if (!list) return out;
  for (const auto& p : *list)
    if (!p.name.empty()) out.push_back(p.name);
  return out;
}

std::string runningTandrilApp(platform::ProcessList& procs) { return matchTandrilApp(processNames(procs)); }

echoNotice imageEchoNotice(std::atomic<bool>& warned, bool received, const std::function<std::string()>& runningApp) {
  const auto of = [](bool warn, std::string key) {
    return echoNotice{warn, key, [key] { return T(key); }};
  };
  // exchange sets the flag and returns its old value in one step, so of several threads only one
  // goes on to the warning and calls runningApp.
  if (warned.exchange(true)) return of(false, received ? "engine.imgecho.recv" : "engine.imgecho.send");
  const std::string app = runningApp ? runningApp() : std::string();
  if (!app.empty()) return {true, "engine.imgecho.app", [app] { return Tf("engine.imgecho.app", app, app); }};
  return of(true, "engine.imgecho.other");
}

}  // namespace tandril
