#include <windows.h>

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "audio/conout.h"
#include "base/utf.h"

namespace voice {

namespace {

HANDLE stdHandle(int stream) { return ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

void writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(h, bytes.data(), want, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void writeConsole(HANDLE h, std::string_view utf8) {
  std::wstring w = base::ToWide(utf8);
  std::wstring_view rest(w);
  while (!rest.empty()) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(h, rest.data(), want, &n, nullptr) || n == 0) return;
    rest.remove_prefix(n);
  }
}

// The length of the text's longest prefix that ends on a whole UTF-8 sequence.
size_t wholePrefix(std::string_view s) {
  size_t i = s.size(), back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return back + 1 >= need ? s.size() : i - 1;
}

// A stream buffer over one console handle: text waits for a flush (or a full buffer) and
// goes out whole characters at a time.
class consoleBuf final : public std::streambuf {
 public:
  explicit consoleBuf(int stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> l(mu_);
    pending_ += traits_type::to_char_type(c);
    spill();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    pending_.append(s, size_t(n));
    spill();
    return n;
  }
  int sync() override {
    std::string out;
    {
      std::lock_guard<std::mutex> l(mu_);
      out.swap(pending_);
    }
    WriteStd(stream_, out);
    return 0;
  }

 private:
  // Under mu_: a long text without a flush goes out in whole characters.
  void spill() {
    if (pending_.size() < 4096) return;
    const size_t n = wholePrefix(pending_);
    WriteStd(stream_, std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
  }

  const int stream_;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace

void WriteStd(int stream, std::string_view utf8) {
  if (utf8.empty()) return;
  HANDLE h = stdHandle(stream);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  if (isConsole(h))
    writeConsole(h, utf8);
  else
    writeAll(h, utf8);
}

// Always, not only on a console: the C runtime's text mode would turn each line end
// into CR LF on a pipe or a file.
// The buffers outlive every static object: the streams flush them at the very end.
void RouteStdStreams() {
  static consoleBuf* out = new consoleBuf(1);
  static consoleBuf* err = new consoleBuf(2);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

}  // namespace voice
