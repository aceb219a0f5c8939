// The audio back end on SDL2: 16-bit signed little-endian samples at the codec's rate and
// channel count, exactly as asked (SDL converts whatever the device does). Capture gets
// one callback per frame where the driver allows it; playback asks for kPlaybackFrames
// frames at a time.
#include <SDL2/SDL.h>

#include <mutex>

#include "audio/device.h"
#include "base/format.h"

namespace voice {

namespace {

// SDL's PulseAudio playback wakes its thread about four times per device buffer: with a
// one-frame buffer that is 200 times a second. Two frames halve it for 20 ms more delay.
constexpr int kPlaybackFrames = 2;

// SDL_GetError gives the calling thread's latest message, so this has to run right after the
// failed call, before another SDL call replaces that text.
base::Error sdlError(const std::string& what) {
  const base::Error cause(SDL_GetError());
  return base::Error::Wrap(what + ": " + cause.Text(), cause);
}

// Owns one stream and the object its callback works on: chunker for capture, player for playback.
// The callback gets this object's address as userdata, so the object must not move while the
// stream is open.
class sdlDevice final : public Stopper {
 public:
  sdlDevice() = default;
  // Closing comes before the members are destroyed. SDL_CloseAudioDevice waits for the audio
  // thread to finish, so no callback can reach chunker or player once they are gone.
  ~sdlDevice() override { Stop(); }
  base::Error Stop() override {
    std::call_once(once_, [&] {
      // After a failed open id_ is still 0, which SDL never gives to an opened device, so there is
      // nothing to close.
      if (id_) SDL_CloseAudioDevice(id_);
    });
    return {};
  }

  SDL_AudioDeviceID id_ = 0;
  std::unique_ptr<frameChunker> chunker;
  std::unique_ptr<framePlayer> player;

  static void onCapture(void* data, Uint8* stream, int len) {
    // len counts bytes, not samples. A negative value becomes 0 first, since size_t would turn it
    // into a huge length.
    static_cast<sdlDevice*>(data)->chunker->Feed(stream, size_t(len > 0 ? len : 0));
  }
  static void onPlayback(void* data, Uint8* stream, int len) {
    static_cast<sdlDevice*>(data)->player->Fill(stream, size_t(len > 0 ? len : 0));
  }

 private:
  std::once_flag once_;
};

class sdlIO final : public AudioIO {
 public:
  ~sdlIO() override { Close(); }

  base::Error Close() override {
    // SDL counts the inits of a subsystem, so the one in NewSDLAudioIO must be given back once,
    // even when Close is called and the destructor runs after it.
    std::call_once(closed_, [] { SDL_QuitSubSystem(SDL_INIT_AUDIO); });
    return {};
  }

  base::Result<std::vector<DeviceInfo>> ListCapture() override { return list(true); }
  base::Result<std::vector<DeviceInfo>> ListPlayback() override { return list(false); }

  base::Result<std::unique_ptr<Stopper>> OpenCapture(const DeviceInfo* device, int sampleRate, int channels,
                                                     int frameSamples, OnFrame onFrame) override {
    auto d = std::make_unique<sdlDevice>();
    // The size counts samples over the channels together: 960 per channel in stereo make 1920. The
    // chunker must exist before open, which lets the callbacks start.
    d->chunker = std::make_unique<frameChunker>(size_t(frameSamples * channels), std::move(onFrame));
    if (auto e = open(*d, device, true, sampleRate, channels, frameSamples)) return e;
    // Only the pointer moves here; the sdlDevice keeps the address SDL holds as userdata.
    return std::unique_ptr<Stopper>(std::move(d));
  }

  base::Result<std::unique_ptr<Stopper>> OpenPlayback(const DeviceInfo* device, int sampleRate, int channels,
                                                      int frameSamples, NextFrame nextFrame) override {
    auto d = std::make_unique<sdlDevice>();
    d->player = std::make_unique<framePlayer>(size_t(frameSamples * channels), std::move(nextFrame));
    if (auto e = open(*d, device, false, sampleRate, channels, frameSamples)) return e;
    return std::unique_ptr<Stopper>(std::move(d));
  }

 private:
  static base::Result<std::vector<DeviceInfo>> list(bool capture) {
    const int iscapture = capture ? 1 : 0;
    // This call also refreshes the list that SDL_GetAudioDeviceName reads below, so it has to come
    // first.
    const int n = SDL_GetNumAudioDevices(iscapture);
    if (n < 0) return sdlError("无法枚举音频设备");
    std::string def;
    char* defName = nullptr;
    SDL_AudioSpec spec;
    // Failure is tolerated: def stays empty and no device is marked as default. SDL allocates the
    // name, so it is freed after the copy.
    if (SDL_GetDefaultAudioInfo(&defName, &spec, iscapture) == 0 && defName) {
      def = defName;
      SDL_free(defName);
    }
    std::vector<DeviceInfo> out;
    for (int i = 0; i < n; i++) {
      const char* name = SDL_GetAudioDeviceName(i, iscapture);
      if (!name) continue;
      DeviceInfo d;
      d.Name = std::string(name).substr(0, 256);
      d.IsDefault = !def.empty() && d.Name == def;
      // Keeps the full name, not the one cut to 256 bytes, because open passes it to SDL to find
      // the device.
      d.id = std::make_shared<const std::string>(name);
      out.push_back(std::move(d));
    }
    return out;
  }

  static base::Error open(sdlDevice& d, const DeviceInfo* device, bool capture, int sampleRate, int channels,
                          int frameSamples) {
    SDL_AudioSpec want{}, have{};
    want.freq = sampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = Uint8(channels);
    // SDL counts samples per channel here, so channels is left out: a 960-sample frame asks for
    // 960 in capture and 1920 in playback. The result must fit 16 bits.
    want.samples = Uint16(capture ? frameSamples : kPlaybackFrames * frameSamples);
    want.callback = capture ? &sdlDevice::onCapture : &sdlDevice::onPlayback;
    want.userdata = &d;
    const char* name = nullptr;
    // A null name selects SDL's default device. The cast relies on list having stored a
    // std::string in id.
    if (device && device->id) name = static_cast<const std::string*>(device->id.get())->c_str();
    d.id_ = SDL_OpenAudioDevice(name, capture ? 1 : 0, &want, &have, 0);
    if (!d.id_) return sdlError(capture ? "打开麦克风失败" : "打开播放设备失败");
    // SDL opens devices paused; callbacks begin from here, with id_ already stored.
    SDL_PauseAudioDevice(d.id_, 0);
    return {};
  }

  std::once_flag closed_;
};

}  // namespace

base::Result<std::unique_ptr<AudioIO>> NewSDLAudioIO() {
  // Set before the init so that the name is in place when the audio driver starts.
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Tandril语音");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdlError("音频后端初始化失败");
  return std::unique_ptr<AudioIO>(new sdlIO());
}

}  // namespace voice
