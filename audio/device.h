#pragma once
// Audio devices as the rest of the helper sees them: the device record, the choice of a
// device by a typed name, and the back-end interface. Frames are signed 16-bit samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace voice {

struct DeviceInfo {
  std::string Name;        // as the system gives it (UTF-8)
  bool IsDefault = false;  // the system's default device of its direction
  std::shared_ptr<const void> id;  // the back end's own handle; never shown

  // Name, followed directly by "(系统默认)" for the default device.
  std::string String() const;
};

// An empty or blank name gives the default device (else the first one). Otherwise the
// name, untrimmed, is matched first as a whole ignoring case, then as a part of a
// lower-cased device name. The result points into `devices`.
base::Result<const DeviceInfo*> pickDevice(const std::vector<DeviceInfo>& devices, std::string_view name);

// One opened device.
class Stopper {
 public:
  virtual ~Stopper() = default;
  // Stops and releases the device; later calls do nothing.
  virtual base::Error Stop() = 0;
};

// Called on the device's thread with one full captured frame; the buffer is reused.
using OnFrame = std::function<void(std::span<const int16_t>)>;
// Called on the device's thread to fill one whole frame to play.
using NextFrame = std::function<void(std::span<int16_t>)>;

class AudioIO {
 public:
  virtual ~AudioIO() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::vector<DeviceInfo>> ListCapture() = 0;
  virtual base::Result<std::vector<DeviceInfo>> ListPlayback() = 0;
  // device null: the system default.
  virtual base::Result<std::unique_ptr<Stopper>> OpenCapture(const DeviceInfo* device, int sampleRate, int channels,
                                                             int frameSamples, OnFrame onFrame) = 0;
  virtual base::Result<std::unique_ptr<Stopper>> OpenPlayback(const DeviceInfo* device, int sampleRate, int channels,
                                                              int frameSamples, NextFrame nextFrame) = 0;
};

// The capture side of a device: little-endian 16-bit bytes in whatever amounts the
// library delivers, whole frames out to onFrame in capture order.
class frameChunker {
 public:
  frameChunker(size_t frameSamples, OnFrame onFrame);
  // On the device's thread; allocates nothing.
  void Feed(const uint8_t* bytes, size_t len);
  // Samples waiting for the next frame.
  size_t Waiting() const { return fifo_.size(); }

 private:
  size_t frameSamples_;
  OnFrame onFrame_;
  std::vector<int16_t> conv_;   // one chunk of converted samples
  std::vector<int16_t> fifo_;   // samples not yet handed on
  std::vector<int16_t> frame_;  // the frame handed to onFrame
};

// The playback side: fills whatever the library asks for from whole frames of nextFrame,
// keeping the unplayed rest of a frame for the next call.
class framePlayer {
 public:
  framePlayer(size_t frameSamples, NextFrame nextFrame);
  // On the device's thread: fills len bytes with little-endian 16-bit samples.
  void Fill(uint8_t* out, size_t len);

 private:
  NextFrame nextFrame_;
  std::vector<int16_t> frame_;
  size_t played_;  // samples of frame_ already played
};

// The audio back end on SDL2's audio (the SDL_AUDIODRIVER environment variable picks
// the driver). Devices are named by SDL's names; the name is the handle.
base::Result<std::unique_ptr<AudioIO>> NewSDLAudioIO();

// The audio back end on a PulseAudio server (PULSE_SERVER or the user's own); an error
// when none answers. Devices are named by their descriptions; the server's device name
// is the handle. Monitors of playback devices are not listed for capture.
base::Result<std::unique_ptr<AudioIO>> NewPulseAudioIO();

}  // namespace voice
