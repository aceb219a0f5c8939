/*
 * Small value types for geometry and colour that are passed by copy and compared field by field.
 * Their helpers return new values and leave the operands unchanged.
 */
#pragma once
// Sizes, positions and colours in canvas units (device-independent; pixels = units × scale).
#include <algorithm>
#include <cstdint>

namespace toolkit {

struct Size {
  float w = 0;
  float h = 0;
  // Works on each dimension separately, so the result may equal neither input: 10×50 and 30×20
  // give 30×50.
  Size Max(Size o) const { return {std::max(w, o.w), std::max(h, o.h)}; }
  Size Min(Size o) const { return {std::min(w, o.w), std::min(h, o.h)}; }
  Size Add(float dw, float dh) const { return {w + dw, h + dh}; }
  bool operator==(const Size&) const = default;
};

struct Position {
  float x = 0;
  float y = 0;
  Position Add(Position o) const { return {x + o.x, y + o.y}; }
  Position Sub(Position o) const { return {x - o.x, y - o.y}; }
  bool operator==(const Position&) const = default;
};

struct Rect {
  Position pos;
  Size size;
  float Right() const { return pos.x + size.w; }
  float Bottom() const { return pos.y + size.h; }
  // A negative width or height counts as empty too.
  bool Empty() const { return size.w <= 0 || size.h <= 0; }
  bool operator==(const Rect&) const = default;
};

// 8-bit non-premultiplied RGBA.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
  bool Transparent() const { return a == 0; }
  // Alpha-premultiplied 16-bit channels (each 0..0xFFFF).
  void Premultiplied16(uint32_t& pr, uint32_t& pg, uint32_t& pb, uint32_t& pa) const {
    // Multiplying by 0x101 widens 8 bits to 16, so 0xFF becomes 0xFFFF. Channel 255 at alpha 128
    // gives 0x8080. The product fits easily in 32 bits.
    auto ch = [this](uint8_t c) { return (uint32_t(c) * 0x101u) * uint32_t(a) / 0xFFu; };
    pr = ch(r);
    pg = ch(g);
    pb = ch(b);
    pa = uint32_t(a) * 0x101u;
  }
  Color WithAlpha(uint8_t alpha) const { return {r, g, b, alpha}; }
};

// 0xRRGGBB plus alpha.
constexpr Color Rgb(uint32_t hex, uint8_t alpha = 255) {
  // Each cast keeps the low 8 bits, so bits above the red byte are ignored.
  return Color{uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex), alpha};
}

inline constexpr Color kTransparent{0, 0, 0, 0};
inline constexpr Color kWhite{255, 255, 255, 255};

}  // namespace toolkit
