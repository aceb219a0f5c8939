#pragma once
// Byte buffers and their hexadecimal text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;

// The bytes of a text, without copying.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lower-case hexadecimal text of the bytes.
std::string ToHex(std::span<const uint8_t> data);

// Reserves room for n bytes without touching it. A large buffer asks for huge pages, so
// that filling it takes a few hundred page faults rather than tens of thousands.
void ReserveLarge(Bytes& b, size_t n);
// The same advice for n bytes of storage of one's own at p.
void AdviseLarge(void* p, size_t n);

// Decodes hexadecimal text (either case); odd length or a non-hex character is an error.
Result<Bytes> FromHex(std::string_view hex);

}  // namespace base
