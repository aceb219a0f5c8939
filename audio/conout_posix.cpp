/*
 * Writes text straight to a file descriptor, resuming after each partial write until everything is
 * out or write fails.
 */
#include <unistd.h>

#include "audio/conout.h"

namespace voice {

void WriteStd(int stream, std::string_view utf8) {
  const int fd = stream == 2 ? 2 : 1;
  size_t off = 0;
  while (off < utf8.size()) {
    ssize_t n = ::write(fd, utf8.data() + off, utf8.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}

void RouteStdStreams() {}

}  // namespace voice
