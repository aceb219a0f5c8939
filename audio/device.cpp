/*
 * Picks a device by name and adapts the byte amounts an audio library handles to fixed-size
 * frames. Capture bytes become samples, queue up and leave as whole frames; playback pulls a frame
 * when the last is used up and serves bytes from it. Both sides carry a partial frame over to the
 * next call.
 */
#include "audio/device.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/utf.h"

namespace voice {

std::string DeviceInfo::String() const { return IsDefault ? Name + "(系统默认)" : Name; }

base::Result<const DeviceInfo*> pickDevice(const std::vector<DeviceInfo>& devices, std::string_view name) {
  if (base::TrimSpace(name).empty()) {
    for (const auto& d : devices)
      if (d.IsDefault) return &d;
    if (!devices.empty()) return &devices.front();
    return base::Error("没有可用的音频设备");
  }
  std::string want = base::ToLower(name);
  for (const auto& d : devices)
    if (base::ToLower(d.Name) == want) return &d;
  // Runs only after every whole-name comparison failed, so "usb" picks a device called "USB" even
  // if "USB Mic" is listed first.
  for (const auto& d : devices)
    if (base::ToLower(d.Name).find(want) != std::string::npos) return &d;
  std::string names;
  for (const auto& d : devices) {
    if (!names.empty()) names += " / ";
    names += d.Name;
  }
  return base::Error(base::Sprintf("找不到名字含 %q 的设备。当前可用:%s", name, names));
}

namespace {
constexpr size_t kChunkFrames = 4;
}  // namespace

frameChunker::frameChunker(size_t frameSamples, OnFrame onFrame)
    : frameSamples_(frameSamples), onFrame_(std::move(onFrame)), frame_(frameSamples) {
  conv_.resize(kChunkFrames * frameSamples);
  // Less than a frame waits between chunks: nothing grows on the audio thread.
  fifo_.reserve((kChunkFrames + 1) * frameSamples);
}

void frameChunker::Feed(const uint8_t* bytes, size_t len) {
  size_t left = len / 2;
  // A long callback is taken in chunks of four frames, none of it dropped.
  while (left > 0) {
    const size_t n = std::min(left, conv_.size());
    // Assembling each sample from its low and high byte works on any host byte order and needs no
    // aligned input.
    for (size_t i = 0; i < n; i++) conv_[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
    bytes += 2 * n;
    left -= n;
    fifo_.insert(fifo_.end(), conv_.begin(), conv_.begin() + ptrdiff_t(n));
    size_t off = 0;
    // With frames of 160, 200 samples into an empty queue give one frame and leave 40 waiting.
    while (fifo_.size() - off >= frameSamples_) {
      std::copy_n(fifo_.begin() + ptrdiff_t(off), frameSamples_, frame_.begin());
      off += frameSamples_;
      onFrame_(frame_);
    }
    fifo_.erase(fifo_.begin(), fifo_.begin() + ptrdiff_t(off));
  }
}

// played_ starts at the frame's end, so the first Fill asks for a frame before playing anything.
framePlayer::framePlayer(size_t frameSamples, NextFrame nextFrame)
    : nextFrame_(std::move(nextFrame)), frame_(frameSamples), played_(frameSamples) {}

void framePlayer::Fill(uint8_t* out, size_t len) {
  const size_t m = len / 2;
  size_t p = 0;
  while (p < m) {
    if (played_ == frame_.size()) {
      nextFrame_(frame_);
      played_ = 0;
    }
    // With frames of 160, a first request for 200 samples takes 160, then 40 of a second frame;
    // the other 120 wait.
    const size_t k = std::min(frame_.size() - played_, m - p);
    for (size_t i = 0; i < k; i++) {
      const uint16_t v = uint16_t(frame_[played_ + i]);
      out[2 * (p + i)] = uint8_t(v & 0xff);
      out[2 * (p + i) + 1] = uint8_t(v >> 8);
    }
    played_ += k;
    p += k;
  }
}

}  // namespace voice
