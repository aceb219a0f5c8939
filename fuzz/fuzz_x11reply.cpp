// The replies of a selection owner as the X11 clipboard reads them: a TARGETS list, and a
// transfer in INCR steps (the announced size, then chunks) that is then read as a
// text/uri-list or as text. The input: a format byte and a cap byte, then records of a
// length byte and that many bytes; the first record is the TARGETS value, the second the
// INCR announcement, the others its chunks. A TARGETS list is its whole 32-bit items or
// nothing; an INCR read never holds more than its cap, a chunk refused leaves what was read
// as it was, and what is read is exactly the chunks taken, in order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winclip.h"
#include "platform/winclip_x11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t format = data[0] % 3 == 0 ? 8 : data[0] % 3 == 1 ? 16 : 32;
  const size_t cap = size_t(data[1]) * 16;
  std::vector<std::span<const uint8_t>> records;
  for (size_t i = 2; i < size;) {
    const size_t n = std::min<size_t>(data[i], size - i - 1);
    records.emplace_back(data + i + 1, n);
    i += 1 + n;
  }
  if (records.empty()) return 0;

  const auto atoms = platform::TargetAtoms(format, records[0]);
  const bool whole = format == 32 && records[0].size() % 4 == 0;
  if (atoms.size() != (whole ? records[0].size() / 4 : 0)) __builtin_trap();

  if (records.size() < 2 || platform::IncrAnnounced(records[1]) > cap) return 0;  // refused at once
  base::Bytes got, expect;
  for (size_t i = 2; i < records.size(); i++) {
    const base::Bytes before = got;
    const bool fits = expect.size() + records[i].size() <= cap;
    if (platform::AddIncrChunk(got, records[i], cap) != fits) __builtin_trap();
    if (!fits) {
      if (got != before) __builtin_trap();
      return 0;  // the read ends, too large
    }
    expect.insert(expect.end(), records[i].begin(), records[i].end());
    if (got != expect || got.size() > cap) __builtin_trap();
  }

  // What arrived, as a file list and as text.
  const std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
  if (auto paths = platform::ParseFileURIList(text)) {
    auto again = platform::ParseFileURIList(platform::FileURIList(*paths));
    if (!again || *again != *paths) __builtin_trap();
  }
  if (auto paths = platform::ParseGnomeCopiedFiles(text)) {
    auto again = platform::ParseGnomeCopiedFiles(platform::GnomeCopiedFiles(*paths));
    if (!again || *again != *paths) __builtin_trap();
  }
  (void)platform::UnicodeTextBlock(got);
  return 0;
}
