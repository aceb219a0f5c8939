#pragma once
// The receive path: every binary frame of a connection is checked against this device's
// role, reassembled, and a complete item is put on the clipboard or saved into the receive
// folder; routed transfers are acknowledged through the control queue.
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"
#include "client/media/filesave.h"
#include "platform/fileerr.h"

namespace tandril {

// Reasons of a refusing acknowledgement.
inline constexpr const char* ackIgnored = "ignored";
inline constexpr const char* ackPaused = "paused";
inline constexpr const char* ackNoText = "notext";
inline constexpr const char* ackDecrypt = "decrypt";
inline constexpr const char* ackDigest = "digest";
inline constexpr const char* ackSave = "save";

// Transfers of at least this size report their start and progress.
inline constexpr int64_t kAnnounceBytes = 262144;

// The receipts that may wait on the control queue for the writer, past its capacity: a
// burst of small files is answered whole while the writer is busy, and a writer that
// stalls still cannot stall the reader. Four senders' full windows (kUnconfirmedItems).
inline constexpr size_t kQueuedReceipts = 4096;

class fileSpool;

// The receive path of one connection; its Assembler and the transfers it announced end
// with it. Single owner: the connection's reader.
class frameReader {
 public:
  frameReader(Engine& e, const RunArgs& a, platform::FileAccess& fs = platform::FileAccess::Real());
  void onFrame(base::Bytes&& frame);
  // Transfers still being reassembled.
  size_t openTransfers() const { return as_.OpenTransfers(); }

 private:
  void ack(uint64_t id, bool ok, std::string_view reason);
  void queueAck(uint64_t id, bool ok, std::string_view reason);
  // Reports a received file that could not be saved: its name and size, the receive folder
  // and why.
  void saveFailed(const Progress& p, const std::string& name, int64_t bytes, const base::Error& err, bool routed);
  using saveFn = std::function<base::Result<std::string>()>;
  void undecodable(uint64_t id, bool routed);
  void applySpooled(const Progress& p, fileSpool& f, bool routed);
  // Where a received file is: a copy saved within the window and still there, or the file
  // saved now, recorded under its digest when that is known (digested: the length it
  // covers). No digest: it is still being taken, and no copy can be here; the save records
  // it once it is. Nothing: the save failed and was reported.
  std::optional<std::string> place(const Progress& p, const std::string& name, int64_t bytes,
                                   const std::optional<Digest>& digest, int64_t digested, bool routed,
                                   const saveFn& save);
  void applyBatchFile(const Progress& p, const std::vector<std::string>& parts, int64_t bytes,
                      const std::optional<Digest>& digest, int64_t digested, bool routed, const saveFn& save);
  void applyFile(const Progress& p, const std::string& name, int64_t bytes, const std::optional<Digest>& digest,
                 int64_t digested, bool routed, const saveFn& save);
  void applyImage(const Progress& p, const std::shared_ptr<const base::Bytes>& payload, const Digest& digest,
                  bool routed);

  Engine& e_;
  RunArgs a_;
  platform::FileAccess& fs_;
  // Before as_: the spools it holds use it.
  batchFolders folders_;
  Assembler as_;
  std::set<uint64_t> announced_;
  // Transfers already reported as undecryptable, newest last; at most maxRefused.
  static constexpr size_t maxRefused = 64;
  std::deque<uint64_t> refused_;
};

// A frameReader for the connection, as the function the reader gives every binary frame.
std::function<void(base::Bytes&&)> newFrameReader(Engine& e, const RunArgs& a,
                                                   platform::FileAccess& fs = platform::FileAccess::Real());

}  // namespace tandril
