#pragma once
// Sending the files of a copied file list: filtering, targets, the big-send confirmation,
// then one sealed transfer per file.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/engine/engine.h"
#include "platform/fileerr.h"

namespace tandril {

// Largest file sent as one copied file or batch file: the payload cap less room for the name.
inline constexpr int64_t maxSendFileBytes = 134'152'192;

// (paths in the input method's clipboard-sync folder, the others), each in list order.
std::pair<std::vector<std::string>, std::vector<std::string>> splitConflictToolFiles(
    const std::vector<std::string>& paths);

// Sends every acceptable file of the list; every outcome is reported by events.
void sendFiles(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
               const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>& outbound, bool forced,
               platform::FileAccess& fs = platform::FileAccess::Real());


// Puts a recent item back on the clipboard: a file on disk as a file list, a copied file
// this device sent as a fresh copy saved into the receive folder (never over another file),
// an image as itself. Saving may take a while: never called on the GUI thread.
bool Recopy(Engine& e, uint64_t id, platform::FileAccess& fs = platform::FileAccess::Real());

}  // namespace tandril
