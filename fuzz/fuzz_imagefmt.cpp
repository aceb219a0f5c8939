// Format sniffing, header size reads and the choice among encodings on any bytes; small
// images are decoded as well.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "client/media/imagefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandril;
  const std::span<const uint8_t> in(data, size);
  const std::string fmt = sniffImageFormat(in);
  auto dims = imageHeaderDims(in);
  if (dims && (dims->w < 1 || dims->h < 1)) std::abort();
  if (fmt.empty() && dims) std::abort();  // sizes are read only from known formats

  // Candidates cut from the input: each takes the format its bytes sniff as.
  std::vector<imageCandidate> cands;
  for (size_t at = 0; at < size && cands.size() < 6; at += 1 + size / 5) {
    auto part = std::make_shared<const base::Bytes>(data + at, data + size);
    cands.push_back({sniffImageFormat(*part), part});
  }
  PickedImage picked = pickBestImage(cands);
  if (!cands.empty() && !picked.data) std::abort();

  // Decoding is bounded by the size cap; keep the fuzzer's runs short.
  if (dims && int64_t{dims->w} * dims->h <= (1 << 20)) {
    DecodedImage d = decodeImage(in);
    if (d.format != fmt) std::abort();
    if (!d.err && d.image.pix.size() != size_t(d.image.w) * d.image.h * 4) std::abort();
  }
  return 0;
}
