#pragma once
// Shared pieces of the clipboard tests: a shared in-process clipboard where a second
// handle plays another program, a fake clock, and small images in several encodings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/pathutf8.h"
#include "client/media/imagefmt.h"
#include "client/clip/winclip.h"
#include "platform/winclip.h"

namespace tandril::cliptest {

using base::Bytes;
using platform::ClipFormat;

inline Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return img;
}

// A picture with some variety, so that encodings differ in size.
inline Image gradient(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 5), p[2] = uint8_t((x ^ y) * 3), p[3] = 255;
    }
  return img;
}

inline Bytes png(const Image& img) { return *encodePNG(img); }
inline Bytes jpeg(const Image& img) { return *encodeJPEG(img, 90); }

// A 1 x 1 GIF.
inline Bytes gif1x1() {
  static const uint8_t g[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0,
                              0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
  return Bytes(std::begin(g), std::end(g));
}

// A BMP file around the 40-byte bitmap of the image.
inline Bytes bmp(const Image& img) {
  Bytes dib = encodeDIB(img)->dib;
  Bytes f(14, 0);
  const uint32_t size = uint32_t(14 + dib.size());
  f[0] = 'B', f[1] = 'M';
  for (int i = 0; i < 4; i++) f[2 + i] = uint8_t(size >> (8 * i));
  f[10] = 54;
  f.insert(f.end(), dib.begin(), dib.end());
  return f;
}

inline Bytes utf16z(const std::u16string& s) {
  Bytes b;
  for (char16_t u : s) b.push_back(uint8_t(u)), b.push_back(uint8_t(u >> 8));
  b.push_back(0), b.push_back(0);
  return b;
}

// A fresh folder for the files of file lists, removed afterwards.
struct FileFolder {
  std::filesystem::path dir;
  explicit FileFolder(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / base::PathFromUTF8(name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~FileFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Makes a file of that name in the folder; its path as UTF-8.
  std::string touch(const std::string& name) {
    const std::filesystem::path p = dir / base::PathFromUTF8(name);
    std::ofstream(p) << "x";
    return base::PathToUTF8(p);
  }
};

struct ClipWorld {
  std::shared_ptr<platform::SharedClipboard> shared = platform::SharedClipboard::Create();
  std::unique_ptr<platform::WinClipboard> ours = shared->Handle();
  std::unique_ptr<platform::WinClipboard> other = shared->Handle();
  base::FakeClock clock;

  ClipFormat reg(const std::u16string& name) { return other->RegisterClipboardFormatW(name); }

  // Another program replaces the clipboard's content with these formats.
  void put(const std::vector<std::pair<ClipFormat, Bytes>>& formats) {
    ASSERT_TRUE(other->OpenClipboard());
    ASSERT_TRUE(other->EmptyClipboard());
    for (const auto& [f, data] : formats) ASSERT_FALSE(platform::SetClipboardBytes(*other, f, data));
    ASSERT_TRUE(other->CloseClipboard());
  }

  // The names (registered) or numbers (standard) of the formats now on the clipboard.
  std::vector<std::string> formatNames() const {
    std::vector<std::string> out;
    for (ClipFormat f : shared->Formats()) {
      std::string n = shared->FormatName(f);
      out.push_back(n.empty() ? std::to_string(f) : n);
    }
    return out;
  }

  // Runs fn on a task of its own while the clock moves on in 15 ms steps (open retries).
  template <class F>
  auto advancing(F fn) {
    std::atomic<bool> done{false};
    decltype(fn()) result{};
    std::thread t([&] {
      result = fn();
      done = true;
    });
    clock.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(15), std::chrono::seconds(60));
    t.join();
    return result;
  }
};

}  // namespace tandril::cliptest
