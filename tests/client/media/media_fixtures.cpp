/*
 * Builds test images in memory and encodes them as files of several formats, or takes PNG files
 * apart again. A fixture usually starts in makeImage, whose RGBA pixels one of the encoders turns
 * into bytes: two go through encodePNG and encodeJPEG, the others call a codec library or write
 * the format by hand. parsePNG and libpngDecode go the other way, one looking at chunks and
 * filtered rows, the other at pixels. The chunk helpers build or splice PNG bytes directly, so a
 * test can have files no encoder would produce. Nothing is kept between calls.
 */
#include "tests/client/media/media_fixtures.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tandril::testing {

// Calls fn once per pixel, row by row from the top and left to right, so an fn that carries state
// sees a fixed order.
Image makeImage(int w, int h, const std::function<Pixel(int, int)>& fn) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Pixel p = fn(x, y);
      std::copy(p.begin(), p.end(), img.at(x, y));
    }
  return img;
}

Pixel pixelAt(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// An encoder error becomes an exception, so callers get bytes without checking a result.
base::Bytes pngOf(const Image& img) {
  auto r = encodePNG(img);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

base::Bytes jpegOf(const Image& img, int quality) {
  auto r = encodeJPEG(img, quality);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

namespace {
// giflib takes a return other than len as a failed write. UserData is the first argument given to
// EGifOpen, here the output buffer.
int gifWrite(GifFileType* gif, const GifByteType* buf, int len) {
  auto* out = static_cast<base::Bytes*>(gif->UserData);
  out->insert(out->end(), buf, buf + len);
  return len;
}
}  // namespace

// Builds the palette in order of first appearance while turning pixels into indices. Alpha other
// than 0 is dropped, so a half-transparent pixel comes out opaque.
base::Bytes gifOf(const Image& img) {
  std::map<uint32_t, int> index;
  std::vector<GifColorType> colors{{0, 0, 0}};  // 0 is the transparent entry
  std::vector<GifPixelType> pix;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      Pixel p = pixelAt(img, x, y);
      if (p[3] == 0) {
        pix.push_back(0);
        continue;
      }
      // Opaque black has key 0 but is not in the map at first, so it gets an entry of its own
      // instead of the transparent index 0. Colour (255, 128, 0) has key 0xFF8000.
      const uint32_t key = (p[0] << 16) | (p[1] << 8) | p[2];
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(key, static_cast<int>(colors.size())).first;
        colors.push_back({p[0], p[1], p[2]});
      }
      pix.push_back(static_cast<GifPixelType>(it->second));
    }
  // Indices above 255 were already cut to a byte in pix, but the throw comes before they are
  // written.
  if (colors.size() > 256) throw std::runtime_error("too many colours");
  // giflib accepts only colour counts that are powers of two, so the palette is padded with black.
  colors.resize(256);
  base::Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &err);
  ColorMapObject* cmap = GifMakeMapObject(256, colors.data());
  // Transparency needs the GIF89a extension block, so the version is set before the screen
  // descriptor writes the header.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, img.w, img.h, 8, 0, cmap);
  GraphicsControlBlock gcb{0, false, 0, 0};
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  // The graphics control block applies to the image that follows it, so it goes out before the
  // image descriptor.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, img.w, img.h, false, nullptr);
  for (int y = 0; y < img.h; ++y) EGifPutLine(gif, pix.data() + static_cast<size_t>(y) * img.w, img.w);
  // Closing writes the trailer through gifWrite, so out is complete only after this.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(cmap);
  return out;
}

// The encoder's default settings may change the RGB of pixels with alpha 0, so compare only the
// alpha there.
base::Bytes webpOf(const Image& img) {
  uint8_t* buf = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(img.pix.data(), img.w, img.h, img.w * 4, &buf);
  base::Bytes out(buf, buf + n);
  // The library allocated buf, so its own free releases it, after the copy.
  WebPFree(buf);
  return out;
}

base::Bytes tiffOf(const Image& img) {
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the path, so they must run one after another.
  const std::string path = (std::filesystem::temp_directory_path() / ("fixture-" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Marks the fourth sample as alpha the colours are not multiplied by.
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, img.h);
  for (int y = 0; y < img.h; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(img.at(0, y)), y, 0);
  // Closing flushes the strip and the directory, so the file can be read only from here on.
  TIFFClose(t);
  base::Bytes out;
  {
    // Closed before the removal: Windows removes no file that is open.
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  return out;
}

namespace {
// Little-endian, as BMP wants: 54 becomes 36 00 00 00 in hex.
void put32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(base::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void putBE32(base::Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

// Writes a 14-byte file header, a 40-byte info header and the pixels. A 2 x 1 image has 8 pixel
// bytes, 62 in all. Four-byte pixels keep rows aligned without padding.
base::Bytes bmpOf(const Image& img) {
  base::Bytes b = {'B', 'M'};
  const uint32_t pixels = static_cast<uint32_t>(img.w) * img.h * 4;
  put32(b, 14 + 40 + pixels);
  put32(b, 0);
  put32(b, 14 + 40);
  put32(b, 40);
  put32(b, static_cast<uint32_t>(img.w));
  put32(b, static_cast<uint32_t>(img.h));
  put16(b, 1);
  put16(b, 32);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // A positive height in the header means the bottom row comes first.
  for (int y = img.h - 1; y >= 0; --y)
    for (int x = 0; x < img.w; ++x) {
      Pixel p = pixelAt(img, x, y);
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  return b;
}

namespace {

// The libpng calls in a frame of their own, whose locals are all set once before the
// setjmp: a longjmp back into it leaves nothing half-updated.
bool writeLibpng(base::Bytes* out, const std::vector<uint8_t>* rows, int w, int h, bool opaque) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports an error by jumping back here, so the struct is freed on this path as well as
  // at the end.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(
      p, out,
      [](png_structp s, png_bytep data, size_t n) {
        auto* o = static_cast<base::Bytes*>(png_get_io_ptr(s));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  const size_t stride = size_t(w) * (opaque ? 3 : 4);
  for (int y = 0; y < h; y++) png_write_row(p, const_cast<png_bytep>(&(*rows)[size_t(y) * stride]));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

base::Bytes libpngOf(const Image& img) {
  bool opaque = true;
  // One alpha below 255 is enough to keep the alpha channel for the whole image.
  for (size_t i = 3; i < img.pix.size(); i += 4) opaque = opaque && img.pix[i] == 255;
  std::vector<uint8_t> rows(size_t(img.w) * img.h * (opaque ? 3 : 4));
  for (size_t i = 0, j = 0; i < img.pix.size(); i += 4) {
    for (int c = 0; c < (opaque ? 3 : 4); c++) rows[j++] = img.pix[i + size_t(c)];
  }
  base::Bytes out;
  if (!writeLibpng(&out, &rows, img.w, img.h, opaque)) throw std::runtime_error("libpng failed");
  return out;
}

// Walks the chunks and stops at the first error, leaving in the result what was gathered up to
// then.
pngParts parsePNG(const base::Bytes& png) {
  pngParts r;
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
    r.err = "no signature";
    return r;
  }
  z_stream z{};
  inflateInit(&z);
  bool ended = false;
  size_t at = 8;
  // The smallest chunk is 12 bytes: length, type and CRC, four each. Fewer bytes left over end the
  // loop and are reported below.
  while (at + 12 <= png.size() && r.err.empty()) {
    const uint32_t len = be32(at);
    if (at + 12 + len > png.size()) {
      r.err = "chunk past the end";
      break;
    }
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The CRC covers type and data but not the length. After a mismatch the chunk is still listed,
    // and an IDAT still counted, but its data is not inflated.
    if (crc32(0, &png[at + 4], len + 4) != be32(at + 8 + len)) r.err = "bad CRC in " + type;
    r.chunks += (r.chunks.empty() ? "" : " ") + type;
    // Chunk data starts at at + 8 and the colour type is its byte 9, hence at + 17 and a length of
    // at least 10.
    if (type == "IHDR" && len >= 10) r.colorType = png[at + 17];
    if (type == "IDAT") {
      r.idats++;
      // The same z_stream runs through all IDAT chunks, since the compressed stream may be split
      // between them at any byte.
      z.next_in = const_cast<Bytef*>(&png[at + 8]);
      z.avail_in = len;
      while (z.avail_in > 0 && r.err.empty()) {
        if (ended) {
          r.err = "data after the end of the stream";
          break;
        }
        uint8_t buf[65536];
        z.next_out = buf;
        z.avail_out = sizeof buf;
        const int rc = inflate(&z, Z_NO_FLUSH);
        r.filtered.insert(r.filtered.end(), buf, buf + (sizeof buf - z.avail_out));
        if (rc == Z_STREAM_END)
          ended = true;
        else if (rc != Z_OK)
          r.err = std::string("inflate: ") + (z.msg ? z.msg : "failed");
      }
    }
    at += 12 + len;
  }
  inflateEnd(&z);
  if (r.err.empty() && !ended) r.err = "stream not ended";
  if (r.err.empty() && at != png.size()) r.err = "bytes after the last chunk";
  return r;
}

std::optional<Image> libpngDecode(const base::Bytes& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  Image img(static_cast<int>(png.width), static_cast<int>(png.height));
  // A row stride of 0 means tightly packed rows, the layout of pix.
  const bool ok = png_image_finish_read(&png, nullptr, img.pix.data(), 0, nullptr);
  png_image_free(&png);
  if (!ok) return std::nullopt;
  return img;
}

// type must be four characters. The CRC starts at offset 4 to leave out the length; empty data
// gives a 12-byte chunk.
base::Bytes pngChunk(const std::string& type, const base::Bytes& data) {
  base::Bytes out;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  put32(uint32_t(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(uint32_t(crc32(0, &out[4], uInt(out.size() - 4))));
  return out;
}

base::Bytes insertChunkAfter(const base::Bytes& png, const std::string& after, const base::Bytes& chunk) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t len = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    at += 12 + len;
    // at is already past the chunk, so its type lies at at - 8 - len. For an IHDR at 8 with length
    // 13, at is 33 and the type is at 12. after needs at least four characters.
    if (std::memcmp(&png[at - 8 - len], after.data(), 4) == 0) {
      base::Bytes out(png.begin(), png.begin() + ptrdiff_t(at));
      out.insert(out.end(), chunk.begin(), chunk.end());
      out.insert(out.end(), png.begin() + ptrdiff_t(at), png.end());
      return out;
    }
  }
  throw std::runtime_error("no " + after + " chunk");
}

// The dimensions go in unchecked and no pixels are allocated, so huge sizes cost nothing here. The
// CRCs are computed properly, so a reader that checks them still gets to the claimed size.
base::Bytes pngHeaderClaiming(uint32_t w, uint32_t h) {
  base::Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  putBE32(b, 13);
  const size_t typeAt = b.size();
  b.insert(b.end(), {'I', 'H', 'D', 'R'});
  putBE32(b, w);
  putBE32(b, h);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  // 17 bytes are four of type and 13 of header data.
  putBE32(b, static_cast<uint32_t>(crc32(0, b.data() + typeAt, 17)));
  for (const char* type : {"IDAT", "IEND"}) {
    putBE32(b, 0);
    b.insert(b.end(), type, type + 4);
    putBE32(b, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type), 4)));
  }
  return b;
}

base::Bytes bytesOf(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

std::shared_ptr<const base::Bytes> shared(base::Bytes b) { return std::make_shared<const base::Bytes>(std::move(b)); }

}  // namespace tandril::testing
