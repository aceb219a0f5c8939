#pragma once
// Wires the engine's sync paths: the clipboard service it creates on its first start, the
// collector, the receive path of every connection, the received-content marks and the
// recent items of sent transfers. The program calls installSync beside installRelay.
#include "client/clip/clipboard.h"
#include "client/engine/engine.h"
#include "platform/fileerr.h"

namespace tandril {

struct syncOptions {
  // The clipboard service's back end, portable layer and clock; unset ones take the
  // process's own.
  ClipboardDeps clipboard;
  // Files sent and received; null: the local file system.
  platform::FileAccess* files = nullptr;
};

void installSync(Engine& e, syncOptions opt = {});

}  // namespace tandril
