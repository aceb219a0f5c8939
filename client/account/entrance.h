#pragma once
// Choice among the service's official entrances: a health probe of each, the faster one
// (the configured one unless the other is clearly faster), remembered for a while.
// A custom server address is used unchanged, without probing.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tandril {

// One entrance's outcome in one probe pass.
struct probeResult {
  std::string url;
  base::Duration rtt{0};
  base::Error err;
};

// Recognises a probe failure by HTTP status (wrapped by probeStatusError).
inline const base::Error errProbeStatus = base::Error::Sentinel("HTTP status");
// "HTTP " followed by the standard reason phrase of the status ("HTTP " alone without one).
base::Error probeStatusError(int code);

// The official relay URLs in order (the built-in ones, or those of TANDRIL_ENTRANCES).
std::vector<std::string> officialEntrances();

// Base URL of the account service and the health probe for a relay or server address:
// ws -> http, wss -> https; path, query and fragment dropped; user information and port kept.
base::Result<std::string> apiBase(const std::string& server_url);

// True for the empty text and for one of officialEntrances, after trimming white space.
bool isOfficialEntrance(const std::string& url);

// The preferred URL unless another successful one takes less than 70% of its time.
std::string choose(const std::vector<probeResult>& results, const std::string& preferred);

// GET <apiBase>/healthz on a connection of its own; the response time on `clock`.
std::pair<base::Duration, base::Error> probeHealthz(const base::Context& ctx, const std::string& url,
                                                     base::Clock& clock = base::Clock::Real());

class entrancePicker {
 public:
  using ProbeFunc = std::function<std::pair<base::Duration, base::Error>(const base::Context&, const std::string&)>;

  // Freshness of a stored choice, and while a probe of its pass failed.
  static constexpr base::Duration kFresh = std::chrono::seconds(1800);
  static constexpr base::Duration kFreshUnsure = std::chrono::seconds(180);
  // One deadline for both attempts of a probe; the pause before the second attempt.
  static constexpr base::Duration kProbeDeadline = std::chrono::seconds(8);
  static constexpr base::Duration kRetryPause = std::chrono::milliseconds(500);
  static constexpr int kMaxRecheckPasses = 10;

  explicit entrancePicker(ProbeFunc probe, base::Clock& clock = base::Clock::Real());

  struct Picked {
    std::string url;
    std::vector<probeResult> results;  // empty when nothing was probed
    bool changed = false;              // a pass was made and chose other than before
  };
  // The URL to connect to for the configured server URL.
  Picked Pick(const base::Context& ctx, const std::string& server_url);
  // Without probing: a custom address trimmed; else the last choice, the trimmed address,
  // or the first official URL.
  std::string Current(const std::string& server_url) const;

  struct Better {
    std::string url;  // empty when no better entrance was found
    std::vector<probeResult> results;
  };
  // Up to 10 passes, each after waiting `interval`, while passes keep failing.
  Better Recheck(const base::Context& ctx, const std::string& current, base::Duration interval);
  // The next Pick probes again; the last choice stays for Current.
  void Invalidate();
  bool Unsure() const;

 private:
  std::vector<probeResult> probeAll(const base::Context& ctx);
  void store(const std::string& url, const std::vector<probeResult>& results);
  base::Duration ttlLocked() const { return unsure_ ? kFreshUnsure : kFresh; }

  ProbeFunc probe_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards the three below; never held during a probe
  std::string chosen_;
  std::optional<base::TimePoint> at_;  // none: never stored, or invalidated
  bool unsure_ = false;
};

// The process-wide picker (probeHealthz, the real clock).
entrancePicker& defaultPicker();

// A URL on the first official host moved to the host of the picker's chosen entrance.
std::string viaEntrance(const std::string& url, const entrancePicker& picker = defaultPicker());
// The display name of an entrance: direct, Singapore, or the URL's host.
std::string entranceName(const std::string& url);
// The localized route line: chosen entrance and every probe, in list order.
std::string entranceLogLine(const std::string& chosen, const std::vector<probeResult>& results);

}  // namespace tandril
