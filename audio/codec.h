#pragma once
// The audio codec interface and G.711 µ-law, its one implementation. A frame is 20 ms:
// 160 signed 16-bit samples at 8000 Hz, one channel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace voice {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual int Channels() const = 0;
  virtual void Close() = 0;
  // Decodes into out; returns the number of samples written (never more than out holds).
  virtual base::Result<size_t> Decode(std::span<const uint8_t> payload, std::span<int16_t> out) = 0;
  virtual base::Result<base::Bytes> Encode(std::span<const int16_t> frame) = 0;
  virtual int FrameSamples() const = 0;
  virtual std::string MimeType() const = 0;  // RTP MIME type
  virtual std::string Name() const = 0;      // shown to the user
  virtual int SampleRate() const = 0;        // also the RTP clock rate
};

// ITU-T G.711 µ-law in its reference form.
uint8_t linearToULaw(int16_t sample);
int16_t ulawToLinear(uint8_t byte);

class g711Codec final : public Codec {
 public:
  int Channels() const override { return 1; }
  void Close() override {}
  base::Result<size_t> Decode(std::span<const uint8_t> payload, std::span<int16_t> out) override;
  base::Result<base::Bytes> Encode(std::span<const int16_t> frame) override;
  int FrameSamples() const override { return 160; }
  std::string MimeType() const override { return "audio/PCMU"; }
  std::string Name() const override { return "G.711 µ-law"; }
  int SampleRate() const override { return 8000; }
};

}  // namespace voice
