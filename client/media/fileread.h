#pragma once
// Reading files to send, with a short retry while another program still holds them,
// and the texts shown when a read fails.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fileerr.h"

namespace tandril {

inline constexpr int kReadTries = 4;
inline constexpr base::Duration kReadRetryPause = base::milliseconds(500);
// Nothing larger can be sent as one payload.
inline constexpr size_t kMaxReadBytes = 134'217'728;

// Reads the whole file. A busy file is read up to 4 times, 500 ms apart; other errors
// return at once, and so does the end of the context during a pause.
base::Result<base::Bytes> readFileRetry(const base::Context& ctx, const std::filesystem::path& path,
                                        base::Clock& clock = base::Clock::Real(),
                                        platform::FileAccess& fs = platform::FileAccess::Real(),
                                        size_t maxBytes = kMaxReadBytes);
// The same, read once into one buffer behind prefix (prefix || file); maxBytes bounds the
// file's part. `read` follows each attempt as FileAccess::ReadAllAfter describes.
base::Result<base::Bytes> readFileRetry(const base::Context& ctx, std::span<const uint8_t> prefix,
                                        const std::filesystem::path& path, base::Clock& clock,
                                        platform::FileAccess& fs, size_t maxBytes = kMaxReadBytes,
                                        const platform::FileAccess::readProgress& read = {});

// The user's text for a failed read of the file called name.
std::string fileReadFailMsg(std::string_view name, const base::Error& err);

}  // namespace tandril
