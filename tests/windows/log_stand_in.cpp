// The log of the Windows test programs: entries go to standard error.
#include <cstdio>

#include "client/core/crashlog.h"

namespace tandril {

void LogLine(std::string_view message) { std::fprintf(stderr, "%.*s\n", int(message.size()), message.data()); }

}  // namespace tandril
