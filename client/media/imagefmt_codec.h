#pragma once
// The platform codecs behind decodeImage, encodePNG and encodeJPEG. Each decoder reads
// the size from the header first and refuses images above the size limits.
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "client/media/imagefmt.h"

namespace tandril::codec {

base::Result<Image> decodePNG(std::span<const uint8_t> data);
base::Result<Image> decodeJPEG(std::span<const uint8_t> data);
base::Result<Image> decodeGIF(std::span<const uint8_t> data);  // the first frame
base::Result<Image> decodeWebP(std::span<const uint8_t> data);
base::Result<Image> decodeTIFF(std::span<const uint8_t> data);

base::Result<base::Bytes> encodePNG(const Image& img);
base::Result<base::Bytes> encodePNG(const ImageRows& rows);
base::Result<base::Bytes> encodeJPEG(const Image& img, int quality);

}  // namespace tandril::codec
