#pragma once
// The send path of copied content: the collector's decisions for every clipboard item,
// and the sending of one image (echo test, compression, size cap, loop guard, targets,
// sealing, queueing).
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/engine/engine.h"

namespace tandril {

struct ClipItem;

// The run context ended while sending.
inline const base::Error errSendCanceled = base::Error::Sentinel("send canceled");

// The clipboard collector of one run: watches the clipboard and hands every item that may
// be sent to sendItem (images) or to the file sender (file lists).
void collect(Engine& e, const RunArgs& a);

// The message key that blocks an item kind, or empty: images and files while their sync
// switch is off, text always.
std::string kindBlocked(const Engine& e, uint8_t kind);

// The manual-sync gate: (pass, forced).
std::pair<bool, bool> passManualGate(Engine& e, const ClipItem& item);

// Turns one image item into a queued transfer. wait <= 0 only offers it to the queue.
// Errors: errSendCanceled when ctx ended, else one per refusal ("echo", "too big", "loop",
// "pick canceled", "queue full") or the sealing error.
base::Error sendItem(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
                     const std::shared_ptr<OutboundQueue>& outbound, bool forced, base::Duration wait,
                     const ClipItem& item);

}  // namespace tandril
