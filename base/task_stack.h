#pragma once
// Shared by the stack trace forms, task_posix.cpp and task_windows.cpp.
#include <string>

namespace base {

// A C++ symbol's readable name; other names as they are.
std::string Demangled(const std::string& name);

// The index in frames of the first frame to show: `skip` frames after CurrentStack's own,
// found by its return address `caller` (a sanitizer's interceptor may come first), else by
// count alone.
int FirstFrame(void* const* frames, int n, const void* caller, int skip);

}  // namespace base
