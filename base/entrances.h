#pragma once
// The service's official entrances: relay addresses ("wss://<host>/ws"), in order.
// The built-in hosts live here and nowhere else; the environment variable
// TANDRIL_ENTRANCES (comma-separated relay addresses) replaces them.
#include <string>
#include <vector>

namespace base {

// Reads TANDRIL_ENTRANCES on every call (blank items are skipped); the built-in list otherwise.
std::vector<std::string> OfficialEntrances();

// The built-in list, ignoring the environment.
const std::vector<std::string>& BuiltinEntrances();

}  // namespace base
