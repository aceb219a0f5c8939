// The bitmap reader on any block, as a clipboard bitmap and as a BMP file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/media/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandril;
  const std::span<const uint8_t> block(data, size);
  auto h = parseDIBHeader(block);
  auto d = decodeDIB(block);
  if (!h && d) std::abort();
  if (d) {
    if (d->image.has_value() == d->embedded.has_value()) std::abort();
    if (d->image) {
      const Image& img = *d->image;
      if (img.w != h->width || img.h < 1 || img.h > h->height) std::abort();
      if (img.pix.size() != size_t(img.w) * img.h * 4) std::abort();
    }
  }
  // A file header whose pixel offset is the input's first four bytes.
  std::vector<uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  file.insert(file.end(), data, data + size);
  (void)decodeBMPFile(file);
  (void)bmpFileDims(file);
  return 0;
}
