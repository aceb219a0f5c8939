#pragma once
// Batches: folders and dropped files sent as streamed transfers that keep their relative
// paths, and the writer's streaming of one such file from disk.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/engine/engine.h"
#include "platform/fileerr.h"

namespace tandril {

struct BatchFile {
  std::string Path;  // the file on disk
  std::string Rel;   // relative to the batch root, "/" between folders
  int64_t Size = 0;
};

inline constexpr size_t maxBatchFiles = 500;

// The files below root (lexical order per folder, sorted by Rel) and the skip messages;
// an error when root cannot be described or is not a folder.
struct scanResult {
  std::vector<BatchFile> files;
  std::vector<std::string> skipped;
  base::Error err;
};
scanResult ScanFolder(const std::string& root);

// The dropped paths: folders scanned (Rel under the folder's name), plain files by name.
std::pair<std::vector<BatchFile>, std::vector<std::string>> GatherDropped(const std::vector<std::string>& paths);

// Queues the files as streamed transfers, all EvQueued first; blocks until the queue took
// the last one, so it never runs on the GUI thread. Returns the number queued.
std::pair<int, base::Error> SendBatch(Engine& e, const std::vector<BatchFile>& files);

// Writes one batch file as sealed frames of 65,536 bytes through writeFrame. A failure of
// the file (fileError) ends this transfer; any other error is the connection's.
streamResult sendStream(Engine& e, const RunArgs& a, const transfer& t,
                        const std::function<base::Error(std::span<const uint8_t>)>& writeFrame,
                        platform::FileAccess& fs = platform::FileAccess::Real());

}  // namespace tandril
