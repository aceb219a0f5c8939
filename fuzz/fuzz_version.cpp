// The version file as the update check reads it, and version texts. A record that is
// taken has a version that parses, without its "v" or blanks; version order is a total
// order on the texts that parse (each equal to itself, the two sides of a comparison
// opposite) and agrees with the numbers that parseVersion reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/services/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandril;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto rel = decodeRelease(in);
  if (rel) {
    const std::string& v = rel->Version;
    if (!parseVersion(v)) __builtin_trap();
    if (!v.empty() && (v.front() == 'v' || v.front() == ' ' || v.back() == ' ')) __builtin_trap();
    (void)rel->IsNewer();
    (void)rel->Mandatory();
    if (rel->DownloadURL().empty()) __builtin_trap();
  } else if (rel.error().Text().empty()) {
    __builtin_trap();  // a refusal says why
  }

  // Two version texts: the input cut at its first newline.
  const size_t nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const auto pa = parseVersion(a), pb = parseVersion(b);
  const int ab = compareVersion(a, b), ba = compareVersion(b, a);
  if (ab != -ba) __builtin_trap();
  if (!pa || !pb) {
    if (ab != 0) __builtin_trap();
  } else {
    if (ab != (*pa < *pb ? -1 : *pa > *pb ? 1 : 0)) __builtin_trap();
    if (compareVersion(a, a) != 0) __builtin_trap();
    // The numbers written back read the same.
    const std::string back = std::to_string((*pa)[0]) + "." + std::to_string((*pa)[1]) + "." + std::to_string((*pa)[2]);
    if (parseVersion(back) != pa) __builtin_trap();
  }
  return 0;
}
