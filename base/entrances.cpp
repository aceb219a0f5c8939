/*
 * Supplies the relay addresses, from the environment if it names at least one and from the
 * built-in list otherwise.
 */
#include "base/entrances.h"

#include <cstdlib>

namespace base {

const std::vector<std::string>& BuiltinEntrances() {
  static const std::vector<std::string> list = {
      "wss://relay-a.tandril.example/ws",
      "wss://relay-b.tandril.example/ws",
  };
  return list;
}

std::vector<std::string> OfficialEntrances() {
  const char* env = std::getenv("TANDRIL_ENTRANCES");
  if (!env || !*env) return BuiltinEntrances();
  std::vector<std::string> out;
  std::string s(env);
  size_t start = 0;
  // The last item ends at the string's end, which moves start past s.size() and stops the loop.
  // "a, ,b" gives a and b.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a != std::string::npos) out.push_back(item.substr(a, b - a + 1));
    start = end + 1;
  }
  if (out.empty()) return BuiltinEntrances();
  return out;
}

}  // namespace base
