#pragma once
// Picture fingerprints of images just sent or received, so that an image another
// program re-encoded and put back is not bounced back and forth; and the search for a
// running remote-desktop tool to name in the first warning about it.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/core/i18n.h"
#include "client/media/imagefmt.h"
#include "platform/proclist.h"

namespace tandril {

// The fingerprint of one picture.
struct imgPrint {
  int w = 0;
  int h = 0;
  int gw = 0;  // coarse grid, about one cell per 24 pixels, at most 96 x 96
  int gh = 0;
  std::vector<float> luma;    // gw * gh mean brightness, 0..255, row by row
  std::vector<uint8_t> fine;  // mean brightness of each 4 x 4 block, rounded
};

using printRef = std::shared_ptr<const imgPrint>;  // null: no print (undecodable)
using echoDigest = std::array<uint8_t, 32>;

// Decodes the image and fingerprints it; null when it cannot be decoded.
printRef imagePrint(std::span<const uint8_t> encoded);
// Null for an empty picture. Transparent areas count as white.
printRef printOf(const Image& img);
// Largest difference between coarse cells; infinity when a print is missing or the sizes differ.
double printDiff(const imgPrint* a, const imgPrint* b);
// Largest difference between fine blocks; 256 when a print is missing or the sizes differ.
int fineDiff(const imgPrint* a, const imgPrint* b);

// The path an image took through this device.
enum class echoWay { sent, received };

struct echoRec {
  std::vector<printRef> fps;
  std::vector<echoDigest> digests;
  base::TimePoint at;
  echoWay way = echoWay::sent;

  double coarse(const imgPrint* p) const;
  int fine(const imgPrint* p) const;
  bool hasDigest(const echoDigest& d) const;
};

// The images just synchronised: at most 16 records, none older than 60 s.
class echoLog {
 public:
  explicit echoLog(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  // Records an image that was just sent or received; missing prints are left out.
  void add(const std::vector<printRef>& prints, const std::vector<echoDigest>& digests, echoWay way = echoWay::sent);
  // True when the picture nearly matches one just synchronised while its bytes differ. For
  // an image received (way received) only the images this device sent count: a picture
  // coming back to its sender is the loop; one received again from its sender is not.
  bool isEcho(const printRef& print, const echoDigest& digest, echoWay way = echoWay::sent);

 private:
  void pruneLocked(base::TimePoint now);

  base::Clock& clock_;
  std::mutex mu;
  std::deque<echoRec> recs;  // oldest first
};

struct remoteSyncApp {
  const char* key;      // process name, lower-case, without ".exe"
  const char* display;  // as shown to the user
};
extern const std::array<remoteSyncApp, 5> remoteSyncApps;

// The display name of the first listed tool that one of the process names belongs to.
std::string matchTandrilApp(const std::vector<std::string>& names);
// Names of the running processes; empty when they cannot be listed.
std::vector<std::string> processNames(platform::ProcessList& procs);
std::string runningTandrilApp(platform::ProcessList& procs = platform::ProcessList::System());

// What the engine reports for a refused echo: the first time a warning (naming the
// remote-desktop tool that runningApp finds), afterwards a log line for the direction.
struct echoNotice {
  bool warn = false;  // EvWarn, else EvLog
  std::string key;
  Words says;  // the text in the current language
};
echoNotice imageEchoNotice(std::atomic<bool>& warned, bool received, const std::function<std::string()>& runningApp);

}  // namespace tandril
