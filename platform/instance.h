#pragma once
// One running program per profile. The first start under a name holds it; a later start
// under the same name asks the holder to bring its window forward and is told so, and then
// ends instead of running a second time.
//
// The system form on Linux is a lock file in the profile's folder and a Unix socket in the
// user's runtime folder ($XDG_RUNTIME_DIR) when only the user can enter it, else in a folder
// of its own under the user's cache folder (Tandril/instance, mode 0700): the lock decides
// who holds the profile (the system drops it with the process, so a crashed holder leaves
// nothing behind that counts) and names the holder's socket, wherever that went; the socket
// carries the request, and the holder takes it only from a program of the same user. On Windows a named mutex in the session's namespace decides who holds the name,
// and the holder's hidden window (class kInstanceWindowClass, titled with the name) takes
// the registered messages kRaiseMessage and kQuitMessage, so that an installer can end a
// running program in order too. FakeInstances does the same inside one process for tests.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// Held by the first start for as long as it runs; releases the name when destroyed.
class InstanceHold {
 public:
  virtual ~InstanceHold() = default;
  // Where a request from another program to end this one goes (on Windows, kQuitMessage);
  // it runs on a task of the hold's. A request that came before this is set runs it at
  // once. Forms that take no such requests ignore it.
  virtual void SetOnQuit(std::function<void()> onQuit) { (void)onQuit; }
};

// The Windows form's names: the holder's window class and its two registered messages.
inline constexpr wchar_t kInstanceWindowClass[] = L"Tandril.Instance";
inline constexpr wchar_t kRaiseMessage[] = L"Tandril.Instance.Raise";
inline constexpr wchar_t kQuitMessage[] = L"Tandril.Instance.Quit";

// The error of a claim whose profile another start holds but which could not reach it: the
// caller must not run a second time.
inline const base::Error kInstanceUnreachable = base::Error::Sentinel("the running instance could not be reached");

struct InstanceClaim {
  // Set for the first start: keep it. Empty when a running holder took the request.
  std::unique_ptr<InstanceHold> hold;
};

class Instances {
 public:
  virtual ~Instances() = default;
  // Claims `name` (letters, digits, '.', '_', '-'). The first start gets a hold, and from
  // then on onRaise runs, on a task of the hold's, each time a later start asks. A later
  // start gets no hold once the holder has taken its request. An error: the name could not
  // be claimed (the caller runs on without the guard), or it is held by a start that could
  // not be reached (kInstanceUnreachable). profile: the folder the lock goes in, the
  // profile's (Linux; empty: beside the socket).
  virtual base::Result<InstanceClaim> Claim(const std::string& name, std::function<void()> onRaise,
                                            const std::filesystem::path& profile = {}) = 0;

  static Instances& System();
};

#ifndef _WIN32
// Whom the Linux form takes as the owner of a folder or lock file (path, the system's
// answer) and of a program asking to raise (the system's answer); unset, the system's
// answer. Tests stand other users in this way.
struct InstanceOwners {
  std::function<uid_t(const std::string& path, uid_t owner)> file;
  std::function<uid_t(uid_t peer)> peer;
};
std::unique_ptr<Instances> NewSystemInstances(InstanceOwners owners);
#endif

}  // namespace platform
