#pragma once
// An input method's own cross-device clipboard sync drops the files it syncs into a
// folder of its own and puts them on the clipboard; those files are never sent.
#include <string_view>

namespace tandril {

class Engine;

// The path lies in that tool's folder ("/wetype/dsclp/", either slash, any case).
bool isConflictToolPath(std::string_view path);

// The one-time warning (engine.clipconflict) that files of the tool were dropped.
void warnClipConflict(Engine& e);

}  // namespace tandril
