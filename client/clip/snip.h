#pragma once
// Screenshots: the engine's screenshot flow (client/engine/engine.h: StartSnip,
// snipBlocked, SendShot), the choice of capture method, and the screen-clip fallback that
// lets the system's own tool take the shot and puts the user's clipboard back.
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/clip/winclip.h"
#include "platform/shellexec.h"

namespace tandril {

inline const base::Error errSnipCanceled = base::Error::Sentinel("snip canceled");
inline const base::Error errSnipOverlayFailed = base::Error::Sentinel("snip overlay failed");

// The environment variable that sends every screenshot to the screen-clip tool.
inline constexpr const char* kSnipFallbackEnv = "TANDRIL_SNIP_FALLBACK";

// The overlay unless the environment asks for the fallback; the fallback also when the
// overlay cannot start (logged, and log gets "engine.shot.fallback").
base::Result<base::Bytes> platformCaptureShot(const base::Context& ctx,
                                              const std::function<void(const std::string& key)>& log);

struct screenClipDeps {
  // Unset ones take the process's own.
  platform::ShellExec* shell = nullptr;
  nativeBackend* backend = nullptr;
  base::Clock* clock = nullptr;
};

// "ms-screenclip:" through the shell; an error names the shell's result.
base::Error launchScreenClip(platform::ShellExec& shell);

// Opens the screen-clip tool and waits (up to 90 s, checking every 150 ms) for the image it
// puts on the clipboard; takes it and writes the previous content back. The watcher's
// polls pause meanwhile. errSnipCanceled at the deadline or the context's end.
base::Result<base::Bytes> screenClipCapture(const base::Context& ctx, const screenClipDeps& deps = {});

}  // namespace tandril
