/*
 * Chooses which official entrance of the service to use, by timing a health request to each, and
 * rewrites addresses to the chosen one. Pick and Recheck run probeAll, pass its results to choose
 * and save the outcome with store; Current only reads the saved choice, so it can be called where
 * no network wait is allowed. The saved choice, its time and the unsure flag are shared under mu_,
 * which is not held while probing. Custom addresses are neither probed nor replaced by Pick and
 * Current. The free functions turn an address into a base URL, move a URL to the chosen entrance,
 * or word the outcome for display.
 */
#include "client/account/entrance.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/chan.h"
#include "base/entrances.h"
#include "base/task.h"
#include "base/utf.h"
#include "client/account/httpc.h"
#include "client/core/i18n.h"
#include "client/core/version.h"

namespace tandril {

namespace {

const char* reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty string rather than null, because probeStatusError appends the result to a
    // std::string.
    default: return "";
  }
}

std::string trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

std::string lowerASCII(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Host with port of a URL, or empty when it does not parse.
std::string hostOf(const std::string& url) {
  // A relative reference also parses but has no host, so it gives an empty result too.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return {};
  return std::string(u->encoded_host_and_port());
}

std::string firstOfficialHost() {
  auto list = officialEntrances();
  return list.empty() ? std::string() : hostOf(list[0]);
}

}  // namespace

base::Error probeStatusError(int code) {
  // The text carries the phrase, not the number: 502 reads "HTTP Bad Gateway".
  return base::Error::Wrap(std::string("HTTP ") + reasonPhrase(code), errProbeStatus);
}

std::vector<std::string> officialEntrances() { return base::OfficialEntrances(); }

base::Result<std::string> apiBase(const std::string& server_url) {
  auto bad = [] { return base::Error(T("engine.badurl.plain")); };
  const std::string t = trim(server_url);  // the parsed view points into it
  auto u = boost::urls::parse_uri(t);
  // A bare "host:8443" parses as scheme "host" with no authority, so a successful parse is not
  // enough and the host must be checked as well.
  if (!u || u->encoded_host().empty()) return bad();
  std::string scheme = lowerASCII(std::string(u->scheme()));
  if (scheme == "ws") scheme = "http";
  else if (scheme == "wss") scheme = "https";
  else if (scheme != "http" && scheme != "https") return bad();
  std::string out = scheme + "://";
  if (u->has_userinfo()) out += std::string(u->encoded_userinfo()) + "@";
  out += std::string(u->encoded_host_and_port());
  return out;
}

bool isOfficialEntrance(const std::string& url) {
  std::string t = trim(url);
  // An empty setting means the official service. Otherwise the match is exact after trimming, so
  // an official address with an added slash counts as custom.
  if (t.empty()) return true;
  for (const auto& e : officialEntrances())
    if (t == e) return true;
  return false;
}

std::string choose(const std::vector<probeResult>& results, const std::string& preferred) {
  const probeResult* best = nullptr;
  const probeResult* pref = nullptr;
  for (const auto& r : results) {
    if (r.err) continue;
    // The strict comparison lets the earlier entry win a tie.
    if (!best || r.rtt < best->rtt) best = &r;
    if (!pref && r.url == preferred) pref = &r;
  }
  // When every probe failed there is nothing to compare, so the preferred address stays; when only
  // the preferred one failed, the fastest of the rest is taken.
  if (!best) return preferred;
  if (!pref) return best->url;
  // The preferred entrance is left only if the best one takes less than 70% of its time, so small
  // differences cause no switching. With the preferred at 100 ms, a best of 80 ms changes nothing,
  // while 60 ms wins.
  if (best->url != pref->url && static_cast<double>(pref->rtt.count()) * 0.7 > static_cast<double>(best->rtt.count()))
    return best->url;
  return preferred;
}

std::pair<base::Duration, base::Error> probeHealthz(const base::Context& ctx, const std::string& url,
                                                     base::Clock& clock) {
  auto b = apiBase(url);
  if (!b) return {base::Duration::zero(), b.error()};
  HttpClient client(clock);  // this probe's own transport
  HttpRequest req;
  req.url = *b + "/healthz";
  req.user_agent = UserAgent();
  // A new connection makes the measured time include connecting, so that entrances are compared on
  // equal terms.
  req.fresh_connection = true;
  req.max_body = 1;  // the body is not read
  base::TimePoint start = clock.Now();
  auto resp = client.Do(ctx, req);
  if (!resp) return {base::Duration::zero(), resp.error()};
  // Only 200 counts as healthy; another 2xx is a failed probe as well.
  if (resp->status != 200) return {base::Duration::zero(), probeStatusError(resp->status)};
  return {clock.Since(start), base::Error()};
}

entrancePicker::entrancePicker(ProbeFunc probe, base::Clock& clock) : probe_(std::move(probe)), clock_(clock) {}

entrancePicker::Picked entrancePicker::Pick(const base::Context& ctx, const std::string& server_url) {
  std::string t = trim(server_url);
  if (!isOfficialEntrance(t)) return {t, {}, false};
  // A new round leans towards the configured address, or the first official one, not towards the
  // previous choice; Recheck leans towards the address in use.
  std::string preferred = t;
  if (preferred.empty()) {
    auto list = officialEntrances();
    preferred = list.empty() ? std::string() : list[0];
  }
  std::string previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A fresh choice is returned without results and marked as unchanged. The lock ends with this
    // block, so Current does not wait for the probes; two calls at once may both probe, and the
    // later store wins.
    if (!chosen_.empty() && at_ && clock_.Now() - *at_ < ttlLocked()) return {chosen_, {}, false};
    previous = chosen_;
  }
  auto results = probeAll(ctx);
  std::string choice = choose(results, preferred);
  store(choice, results);
  // On the first round previous is empty, so a non-empty choice counts as a change.
  return {choice, results, choice != previous};
}

std::string entrancePicker::Current(const std::string& server_url) const {
  std::string t = trim(server_url);
  if (!isOfficialEntrance(t)) return t;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The saved choice goes before the configured official address and is used whatever its age;
    // only Pick looks at the time.
    if (!chosen_.empty()) return chosen_;
  }
  if (!t.empty()) return t;
  auto list = officialEntrances();
  return list.empty() ? std::string() : list[0];
}

entrancePicker::Better entrancePicker::Recheck(const base::Context& ctx, const std::string& current,
                                               base::Duration interval) {
  for (int pass = 0; pass < kMaxRecheckPasses; pass++) {
    // The wait comes before each pass, the first included, so no probe runs straight after the
    // call. The end of ctx cuts the wait short.
    base::Timer wait(clock_, interval);
    bool ended = false;
    base::Select().Recv(wait.C(), [](std::optional<base::TimePoint>) {}).Done(ctx, [&] { ended = true; }).Wait();
    if (ended) return {};
    auto results = probeAll(ctx);
    // Checked before store: probes that failed because ctx ended must not overwrite the saved
    // choice.
    if (ctx.Done()) return {};
    std::string choice = choose(results, current);
    store(choice, results);
    // A different choice is reported at once, even if some probes failed. If the choice stays,
    // another pass follows only when a probe failed, since that entrance may have recovered by
    // then. An empty result means there is nothing to switch to.
    if (choice != current) return {choice, results};
    bool failed = false;
    for (const auto& r : results) failed |= static_cast<bool>(r.err);
    if (!failed) return {};
  }
  return {};
}

void entrancePicker::Invalidate() {
  std::lock_guard<std::mutex> l(mu_);
  // Only the time is dropped. The next Pick must probe again, while Current keeps returning the
  // old choice and Pick can still tell whether it changed.
  at_.reset();
}

bool entrancePicker::Unsure() const {
  std::lock_guard<std::mutex> l(mu_);
  return unsure_;
}

std::vector<probeResult> entrancePicker::probeAll(const base::Context& ctx) {
  auto list = officialEntrances();
  std::vector<probeResult> results(list.size());
  // Each slot counts as failed until its task writes a result. The vector has its full size before
  // the tasks start and each task writes only slot i, so no lock is needed.
  for (size_t i = 0; i < list.size(); i++) results[i] = {list[i], base::Duration::zero(), base::Error("probe failed")};
  {
    std::vector<base::Task> tasks;
    tasks.reserve(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      tasks.emplace_back("入口测速", [this, &ctx, &results, url = list[i], i] {
        // One deadline covers the first probe, the pause and the retry together, so a retry does
        // not lengthen the round.
        auto pctx = base::Context::WithTimeout(ctx, kProbeDeadline, clock_);
        auto [rtt, err] = probe_(pctx, url);
        if (err && !pctx.Done()) {
          base::Timer pause(clock_, kRetryPause);
          bool ended = false;
          base::Select().Recv(pause.C(), [](std::optional<base::TimePoint>) {}).Done(pctx, [&] { ended = true; }).Wait();
          // The second attempt replaces both values, so the time of the failed one does not count.
          if (!ended) std::tie(rtt, err) = probe_(pctx, url);
        }
        pctx.Cancel();
        results[i] = {url, rtt, err};
      });
    }
  }  // the tasks are joined here
  return results;
}

void entrancePicker::store(const std::string& url, const std::vector<probeResult>& results) {
  bool failed = false;
  for (const auto& r : results) failed |= static_cast<bool>(r.err);
  // The three fields change under one lock, so readers never see a new choice with an old time.
  // The age runs from the end of the probes, not from their start.
  std::lock_guard<std::mutex> l(mu_);
  chosen_ = url;
  at_ = clock_.Now();
  unsure_ = failed;
}

entrancePicker& defaultPicker() {
  // Initialized once, on first use, even with several threads calling. The lambda is needed
  // because probeHealthz takes a clock as well, and default arguments are not part of a function's
  // type.
  static entrancePicker picker([](const base::Context& ctx, const std::string& url) { return probeHealthz(ctx, url); });
  return picker;
}

std::string viaEntrance(const std::string& url, const entrancePicker& picker) {
  std::string h = hostOf(picker.Current(""));
  std::string first = firstOfficialHost();
  if (h.empty() || h == first) return url;
  auto u = boost::urls::parse_uri(url);
  // Only URLs on the first official host, port included, are moved; others come back unchanged.
  // The URL keeps its own scheme, path, query and fragment, and just the host and port are
  // swapped.
  if (!u || std::string(u->encoded_host_and_port()) != first) return url;
  std::string out = std::string(u->scheme()) + "://";
  if (u->has_userinfo()) out += std::string(u->encoded_userinfo()) + "@";
  out += h;
  out += std::string(u->encoded_path());
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  return out;
}

std::string entranceName(const std::string& url) {
  std::string h = hostOf(url);
  auto list = officialEntrances();
  // Names go by position in the official list, so reordering that list changes what is shown.
  // Another host is shown as it is.
  if (!h.empty() && list.size() > 0 && h == hostOf(list[0])) return T("entrance.direct");
  if (!h.empty() && list.size() > 1 && h == hostOf(list[1])) return T("entrance.sg");
  return h;
}

std::string entranceLogLine(const std::string& chosen, const std::vector<probeResult>& results) {
  std::string joined;
  const std::string sep = CurrentLang() == "en" ? ", " : "，";
  for (size_t i = 0; i < results.size(); i++) {
    if (i) joined += sep;
    joined += entranceName(results[i].url) + " ";
    if (results[i].err)
      joined += T("entrance.down");
    else
      joined += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(results[i].rtt).count()) + "ms";
  }
  return Tf("engine.entrance", entranceName(chosen), joined);
}

}  // namespace tandril
