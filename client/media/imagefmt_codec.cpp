/*
 * Decodes JPEG, GIF, WebP and TIFF bytes held in memory into straight RGBA images, and encodes
 * RGBA images as JPEG. Each decoder passes the claimed size through checkImageSize before it
 * allocates the pixel buffer. GIF and TIFF data is pulled by library callbacks from a small cursor
 * struct over the caller's bytes, while JPEG and WebP take the memory directly. libjpeg reports a
 * fatal error by a long jump, so its calls sit in helpers that set the jump target first, and the
 * callers own the codec state and destroy it on both outcomes.
 */
#include "client/media/imagefmt_codec.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jerror.h>
#include <jpeglib.h>

namespace tandril::codec {

namespace {

base::Error codecError(const char* codec, const std::string& what) {
  return base::Error(std::string(codec) + ": " + what);
}

// ---- JPEG ----

struct JpegErr {
  // Must stay the first member: the callbacks get a pointer to mgr and cast it back to the whole
  // JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // Carries the message across the long jump, which itself passes just an int.
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the error parameters are still at hand.
void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  c->err->format_message(c, e->text);
  std::longjmp(e->jump, 1);
}
// Replaces the default output to stderr. Warnings therefore do not fail a decode: libjpeg carries
// on past damage it can recover from.
void jpegQuiet(j_common_ptr, int) {}

// Progressive files can ask for endless scans; real ones use a few dozen.
constexpr int kMaxJpegScans = 1000;
// libjpeg calls this while it works, also inside jpeg_start_decompress, where a progressive file's
// scans are absorbed before the first row comes out. Scan 1000 still passes; scan 1001 jumps out
// with an error.
void jpegProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    std::snprintf(e->text, sizeof e->text, "too many scans");
    std::longjmp(e->jump, 1);
  }
}

// Runs with the decoder state set up by the caller; no C++ object lives between the
// setjmp and the library calls, so a long jump skips no destructor.
bool jpegDecodeInto(jpeg_decompress_struct* ci, JpegErr* err, jpeg_progress_mgr* progress,
                    std::span<const uint8_t> data, Image* out, base::Error* fail) {
  // Must come before the first library call, as an error in any of them returns here with a
  // nonzero value.
  if (setjmp(err->jump)) {
    *fail = codecError("jpeg", err->text);
    return false;
  }
  jpeg_create_decompress(ci);  // clears the progress field
  ci->progress = progress;
  jpeg_mem_src(ci, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(ci, TRUE);
  // The header has been read but no pixel memory taken yet; this order keeps a huge claimed size
  // from reaching the resize below.
  if (base::Error e = checkImageSize(ci->image_width, ci->image_height)) {
    *fail = e;
    return false;
  }
  // libjpeg does not convert CMYK to RGB itself, so such files are taken as CMYK and converted
  // below. Both layouts use four bytes a pixel, so one buffer serves for both and the conversion
  // runs in place.
  const bool cmyk = ci->jpeg_color_space == JCS_CMYK || ci->jpeg_color_space == JCS_YCCK;
  ci->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(ci);
  out->w = static_cast<int>(ci->output_width);
  out->h = static_cast<int>(ci->output_height);
  out->pix.resize(static_cast<size_t>(out->w) * out->h * 4);
  while (ci->output_scanline < ci->output_height) {
    JSAMPROW row = out->at(0, static_cast<int>(ci->output_scanline));
    jpeg_read_scanlines(ci, &row, 1);
  }
  if (cmyk) {
    // Adobe's files store the inks inverted.
    const bool inverted = ci->saw_Adobe_marker;
    for (size_t i = 0; i < out->pix.size(); i += 4) {
      unsigned c = out->pix[i], m = out->pix[i + 1], y = out->pix[i + 2], k = out->pix[i + 3];
      // From here on 255 means no ink. A plain file's c = 0, k = 127 becomes 255 and 128, and red
      // is then 255 * 128 / 255 = 128.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      out->pix[i] = static_cast<uint8_t>(c * k / 255);
      out->pix[i + 1] = static_cast<uint8_t>(m * k / 255);
      out->pix[i + 2] = static_cast<uint8_t>(y * k / 255);
      // This byte held black, which is already multiplied into the colours; it now becomes opaque
      // alpha.
      out->pix[i + 3] = 255;
    }
  }
  jpeg_finish_decompress(ci);
  return true;
}

bool jpegEncodeInto(jpeg_compress_struct* ci, JpegErr* err, const Image& img, int quality, unsigned char** buf,
                    unsigned long* size, base::Error* fail) {
  if (setjmp(err->jump)) {
    *fail = codecError("jpeg", err->text);
    return false;
  }
  jpeg_create_compress(ci);
  jpeg_mem_dest(ci, buf, size);
  ci->image_width = static_cast<JDIMENSION>(img.w);
  ci->image_height = static_cast<JDIMENSION>(img.h);
  ci->input_components = 4;
  // Four bytes a pixel with the last one ignored, so RGBA rows go in without repacking. It has to
  // be set before jpeg_set_defaults, which picks the file's colour space from it.
  ci->in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(ci);
  jpeg_set_quality(ci, quality, TRUE);
  ci->optimize_coding = TRUE;  // smaller files for little time
  jpeg_start_compress(ci, TRUE);
  while (ci->next_scanline < ci->image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.at(0, static_cast<int>(ci->next_scanline)));
    jpeg_write_scanlines(ci, &row, 1);
  }
  jpeg_finish_compress(ci);
  return true;
}

// ---- GIF ----

struct MemReader {
  const uint8_t* p;
  size_t n;
  size_t off;
};

// Gives fewer bytes than asked at the end of the data, which giflib takes as a read error. off
// never passes n, so the subtraction cannot wrap.
int gifRead(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemReader*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(len), r->n - r->off);
  std::memcpy(buf, r->p + r->off, k);
  r->off += k;
  return static_cast<int>(k);
}

base::Error gifError(int code) {
  const char* s = GifErrorString(code);
  return codecError("gif", s ? s : "decoding failed");
}

// Walks the records up to the first image and draws it on a canvas the size of the logical screen.
// Extensions before the image are read for the transparent index; the records after it are not
// looked at.
base::Result<Image> gifFirstFrame(GifFileType* gif) {
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(gif, &rt) == GIF_ERROR) return gifError(gif->Error);
    if (rt == TERMINATE_RECORD_TYPE) return codecError("gif", "no image");
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gifError(gif->Error);
      // ext[0] is the length of the block and its bytes follow; a graphics control block needs
      // four. The index becomes -1 when the block declares no transparency, which matches no
      // pixel.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of this extension.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gifError(gif->Error);
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
    const GifImageDesc& d = gif->Image;
    if (base::Error e = checkImageSize(d.Width, d.Height)) return e;
    // A screen with a zero side is replaced by the frame's own size, for width and height
    // together.
    const int cw = gif->SWidth > 0 && gif->SHeight > 0 ? gif->SWidth : d.Width;
    const int ch = gif->SWidth > 0 && gif->SHeight > 0 ? gif->SHeight : d.Height;
    if (base::Error e = checkImageSize(cw, ch)) return e;
    // The frame's own colour table takes precedence over the file's global one.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) return codecError("gif", "no colour table");
    // A frame as large as the canvas is drawn at 0, 0 whatever offset it states; otherwise a 100 x
    // 100 frame at left 10 on a 100 x 100 screen would lose ten columns.
    const int left = cw == d.Width && ch == d.Height ? 0 : d.Left;
    const int top = cw == d.Width && ch == d.Height ? 0 : d.Top;
    Image img(cw, ch);  // transparent outside the frame
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto put = [&](int y) {
      const int cy = top + y;
      // Rows outside the canvas are dropped here, after they were read: the compressed stream has
      // to be consumed in order.
      if (cy < 0 || cy >= ch) return;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = left + x;
        if (cx < 0 || cx >= cw) continue;
        const int idx = line[static_cast<size_t>(x)];
        uint8_t* px = img.at(cx, cy);
        // Transparent pixels and indices beyond the colour table keep the canvas's zero bytes, so
        // they come out fully transparent.
        if (idx == transparent || idx >= cmap->ColorCount) continue;
        const GifColorType& c = cmap->Colors[idx];
        px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. With a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return gifError(gif->Error);
          put(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return gifError(gif->Error);
        put(y);
      }
    }
    return img;
  }
}

// ---- TIFF ----

struct TiffMem {
  const uint8_t* p;
  toff_t n;
  toff_t off;
};

tsize_t tiffRead(thandle_t h, tdata_t buf, tsize_t len) {
  auto* m = static_cast<TiffMem*>(h);
  // A seek may leave off beyond the end; such a read gives nothing, and the subtraction below
  // cannot wrap.
  if (len <= 0 || m->off >= m->n) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(len), m->n - m->off);
  std::memcpy(buf, m->p + m->off, k);
  m->off += k;
  return static_cast<tsize_t>(k);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t base = whence == SEEK_CUR ? m->off : whence == SEEK_END ? m->n : 0;
  // Refuses a sum that would wrap around 64 bits. Positions past the end are accepted, and
  // tiffRead deals with them.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  m->off = base + off;
  return m->off;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffMem*>(h)->n; }
// Zero means no mapping is offered, so the library reads through tiffRead.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffErrText {
  std::string text;
};
int tiffErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* e = static_cast<TiffErrText*>(user);
  // Keeps the first message, usually the closest to the cause; later ones tend to be consequences.
  if (e && e->text.empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    e->text = buf;
  }
  // Nonzero marks the message as handled, so it does not go on to libtiff's global handler.
  return 1;
}
int tiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

base::Result<Image> decodeJPEG(std::span<const uint8_t> data) {
  // Zeroed so that jpeg_destroy_decompress is valid even when jpeg_create_decompress itself fails.
  jpeg_decompress_struct ci{};
  JpegErr err{};
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpegProgress;
  Image img;
  base::Error fail;
  const bool ok = jpegDecodeInto(&ci, &err, &progress, data, &img, &fail);
  jpeg_destroy_decompress(&ci);
  if (!ok) return fail;
  return img;
}

base::Result<base::Bytes> encodeJPEG(const Image& img, int quality) {
  if (img.w < 1 || img.h < 1) return codecError("jpeg", "image has no pixels");
  jpeg_compress_struct ci{};
  JpegErr err{};
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  base::Error fail;
  const bool ok = jpegEncodeInto(&ci, &err, img, quality, &buf, &size, &fail);
  jpeg_destroy_compress(&ci);
  base::Bytes out;
  if (ok && buf) out.assign(buf, buf + size);
  std::free(buf);
  if (!ok) return fail;
  return out;
}

base::Result<Image> decodeGIF(std::span<const uint8_t> data) {
  MemReader r{data.data(), data.size(), 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&r, gifRead, &code);
  if (!gif) return gifError(code);
  // The stated screen size is checked before any record is read. A screen with a zero side passes
  // here and is settled by the frame's size in gifFirstFrame.
  if (base::Error e = gif->SWidth > 0 && gif->SHeight > 0 ? checkImageSize(gif->SWidth, gif->SHeight) : base::Error()) {
    DGifCloseFile(gif, &code);
    return e;
  }
  auto img = gifFirstFrame(gif);
  // Closing frees the colour tables and descriptors, which is fine by now because the pixels are
  // already copied into img.
  DGifCloseFile(gif, &code);
  return img;
}

base::Result<Image> decodeWebP(std::span<const uint8_t> data) {
  int w = 0, h = 0;
  if (!WebPGetInfo(data.data(), data.size(), &w, &h)) return codecError("webp", "invalid header");
  if (base::Error e = checkImageSize(w, h)) return e;
  Image img(w, h);
  // The buffer size goes along with the row stride of w * 4, so the library can refuse to write
  // beyond img.
  if (!WebPDecodeRGBAInto(data.data(), data.size(), img.pix.data(), img.pix.size(), w * 4))
    return codecError("webp", "decoding failed");
  return img;
}

base::Result<Image> decodeTIFF(std::span<const uint8_t> data) {
  TiffMem mem{data.data(), data.size(), 0};
  TiffErrText errText;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, &errText);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, nullptr);
  // Caps one allocation inside libtiff at 401,048,576 bytes: four for each pixel of the largest
  // image allowed, plus 1 MiB.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxImagePixels) * 4 + (1 << 20));
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &mem, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, opts);
  TIFFOpenOptionsFree(opts);
  auto fail = [&](const char* what) {
    return codecError("tiff", errText.text.empty() ? what : errText.text);
  };
  if (!tif) return fail("cannot open");
  // A missing tag leaves its zero in place, and checkImageSize then turns the file down.
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (base::Error e = checkImageSize(w, h)) {
    TIFFClose(tif);
    return e;
  }
  Image img(static_cast<int>(w), static_cast<int>(h));
  // Each pixel comes as a 32-bit value with red in its lowest byte: in memory R, G, B, A.
  static_assert(std::endian::native == std::endian::little);
  // Asks for rows from the top, as Image stores them. The final 1 stops at the first error, so a
  // damaged file fails instead of giving a partial picture.
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(img.pix.data()),
                                           ORIENTATION_TOPLEFT, 1);
  TIFFClose(tif);
  if (!ok) return fail("decoding failed");
  // The library hands out premultiplied colour; ours is straight.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    const unsigned a = img.pix[i + 3];
    // Opaque pixels are the same in both forms, and an alpha of 0 would divide by zero.
    if (a == 255 || a == 0) continue;
    // Divides by alpha with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128.
    // The cap covers files whose colour exceeds their alpha, which would otherwise overflow the
    // byte.
    for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<uint8_t>(std::min(255u, (img.pix[i + c] * 255 + a / 2) / a));
  }
  return img;
}

}  // namespace tandril::codec
