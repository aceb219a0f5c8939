#pragma once
// Sending the files of a copied file list: filtering, targets, the big-send confirmation,
// then one sealed transfer per file.
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"
#include "platform/fileerr.h"

namespace tandril {

// Largest file sent as one copied file or batch file: the payload cap less room for the name.
inline constexpr int64_t maxSendFileBytes = 134'152'192;

// The name a file or folder is shown by: its last element (a folder's when the path ends
// in a separator), else the whole path.
std::string fileBaseName(const std::filesystem::path& p);

// (paths in the input method's clipboard-sync folder, the others), each in list order.
std::pair<std::vector<std::string>, std::vector<std::string>> splitConflictToolFiles(
    const std::vector<std::string>& paths);

// The loop guard's digest (contentDigest) of a copied file: taken already, or still being
// taken on a task of its own while the frames are sealed and sent.
class guardDigest {
 public:
  guardDigest() = default;
  explicit guardDigest(const Digest& d) : taken_(d) {}
  explicit guardDigest(std::function<Digest()> taking) : taking_(std::move(taking)) {}
  bool pending() const { return !taken_.has_value(); }
  // Waits until the digest is taken.
  const Digest& get() {
    if (!taken_) taken_ = taking_();
    return *taken_;
  }

 private:
  std::optional<Digest> taken_;
  std::function<Digest()> taking_;
};

// One copied file made ready to queue. The file is read once, straight in behind its name
// field; the loop guard's digest of its bytes (contentDigest) and the frames' digest are
// taken on tasks of their own as the read goes on, and the frames are sealed into one
// buffer once the read and the frames' digest are done. The guard's digest of a large
// file may still be on its way when this returns.
struct sealedFile {
  base::Error readErr;                         // the read failed; nothing below is set
  std::shared_ptr<const base::Bytes> payload;  // name field || file bytes
  size_t fieldBytes = 0;
  bool sendable = false;  // the name fits its field and the payload the size cap
  guardDigest guard;
  int64_t guardBytes = 0;                        // what the guard's digest covers: the file's bytes
  base::Result<frameList> frames = frameList{};  // sealed only when sendable
};
sealedFile sealCopiedFile(const base::Context& ctx, const Box& box, uint8_t flags, uint64_t id,
                          const std::string& name, const std::string& path, base::Clock& clock,
                          platform::FileAccess& fs = platform::FileAccess::Real());

// Sends every acceptable file of the list; every outcome is reported by events.
void sendFiles(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
               const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>& outbound, bool forced,
               platform::FileAccess& fs = platform::FileAccess::Real());


// Puts a recent item back on the clipboard: a file on disk as a file list, a copied file
// this device sent as a fresh copy saved into the receive folder (never over another file),
// an image as itself. Saving may take a while: never called on the GUI thread.
bool Recopy(Engine& e, uint64_t id, platform::FileAccess& fs = platform::FileAccess::Real());

}  // namespace tandril
