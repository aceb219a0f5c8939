// The audio back end on PulseAudio's client library: 16-bit signed little-endian samples
// at the codec's rate and channel count (the server converts). Each opened device runs a
// thread of its own that wakes once per frame, takes everything the server has sent since
// and tops the playback buffer up. A source that delivers a packet every few milliseconds
// then costs one wake-up per frame, not one per packet.
//
// Playback never waits to refill after an underrun: the server keeps time and drops what
// came too late, so a late wake-up costs a glitch instead of a delay that stays for good
// (the receive buffer would keep every frame that arrived meanwhile).
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "audio/device.h"

namespace voice {

namespace {

using namespace std::chrono_literals;

// Playback keeps this many frames queued at the server and is asked for one at a time.
// The server gives the sink (tlength - 2 * minreq) / 2 of that, here 10 ms: with two frames
// it would get nothing and run at its shortest period, waking every half millisecond.
constexpr int kPlaybackFrames = 3;
// Waiting for the server while connecting or listing.
constexpr auto kServerWait = 5s;
// Iterations of the main loop per wake-up, at most: everything pending is dispatched.
constexpr int kMaxDispatch = 512;

base::Error paError(const std::string& what, const std::string& cause) {
  const base::Error c(cause);
  return base::Error::Wrapf(what, c);
}

// libpulse's main loop interface over poll(), for one thread only: nothing wakes it from
// outside, so it needs no wake-up pipe (libpulse's own loop writes to one every time an
// event is switched, several times per packet).
class loop {
 public:
  loop() {
    api_.userdata = this;
    api_.io_new = [](pa_mainloop_api* a, int fd, pa_io_event_flags_t ev, pa_io_event_cb_t cb, void* data) {
      auto* l = static_cast<loop*>(a->userdata);
      l->ios_.push_back(std::make_unique<io>(io{l, fd, ev, cb, data}));
      return reinterpret_cast<pa_io_event*>(l->ios_.back().get());
    };
    api_.io_enable = [](pa_io_event* e, pa_io_event_flags_t ev) { as<io>(e)->events = ev; };
    api_.io_free = [](pa_io_event* e) { drop(as<io>(e)); };
    api_.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { as<io>(e)->destroy = cb; };
    api_.time_new = [](pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* data) {
      auto* l = static_cast<loop*>(a->userdata);
      l->timers_.push_back(std::make_unique<timer>(timer{l, tv != nullptr, tv ? *tv : timeval{}, cb, data}));
      return reinterpret_cast<pa_time_event*>(l->timers_.back().get());
    };
    api_.time_restart = [](pa_time_event* e, const struct timeval* tv) {
      as<timer>(e)->on = tv != nullptr;
      if (tv) as<timer>(e)->when = *tv;
    };
    api_.time_free = [](pa_time_event* e) { drop(as<timer>(e)); };
    api_.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) { as<timer>(e)->destroy = cb; };
    api_.defer_new = [](pa_mainloop_api* a, pa_defer_event_cb_t cb, void* data) {
      auto* l = static_cast<loop*>(a->userdata);
      l->defers_.push_back(std::make_unique<defer>(defer{l, true, cb, data}));
      return reinterpret_cast<pa_defer_event*>(l->defers_.back().get());
    };
    api_.defer_enable = [](pa_defer_event* e, int on) { as<defer>(e)->on = on != 0; };
    api_.defer_free = [](pa_defer_event* e) { drop(as<defer>(e)); };
    api_.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { as<defer>(e)->destroy = cb; };
    api_.quit = [](pa_mainloop_api*, int) {};
  }
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;
  ~loop() {
    for (auto& e : ios_) drop(e.get());
    for (auto& e : timers_) drop(e.get());
    for (auto& e : defers_) drop(e.get());
  }

  pa_mainloop_api* Api() { return &api_; }

  // Waits at most timeoutMs for something to be ready, runs what is; the number of events
  // run, or -1 when polling fails.
  int Iterate(int timeoutMs) {
    int timeout = timeoutMs;
    for (auto& d : defers_)
      if (d->on && !d->dead) timeout = 0;
    const int64_t now = wallUs();
    for (auto& t : timers_)
      if (t->on && !t->dead) timeout = int(std::clamp<int64_t>((usOf(t->when) - now + 999) / 1000, 0, timeout));
    fds_.clear();
    polled_.clear();
    for (auto& e : ios_) {
      if (e->dead || e->events == PA_IO_EVENT_NULL) continue;
      short want = 0;
      if (e->events & PA_IO_EVENT_INPUT) want |= POLLIN;
      if (e->events & PA_IO_EVENT_OUTPUT) want |= POLLOUT;
      fds_.push_back(pollfd{e->fd, want, 0});
      polled_.push_back(e.get());
    }
    if (::poll(fds_.data(), nfds_t(fds_.size()), timeout) < 0 && errno != EINTR) return -1;
    int ran = 0;
    // Events made by a callback wait for the next round.
    for (size_t i = 0, n = defers_.size(); i < n; i++) {
      defer* d = defers_[i].get();
      if (!d->on || d->dead) continue;
      d->cb(&api_, reinterpret_cast<pa_defer_event*>(d), d->data);
      ran++;
    }
    const int64_t later = wallUs();
    for (size_t i = 0, n = timers_.size(); i < n; i++) {
      timer* t = timers_[i].get();
      if (!t->on || t->dead || usOf(t->when) > later) continue;
      t->on = false;
      const timeval when = t->when;
      t->cb(&api_, reinterpret_cast<pa_time_event*>(t), &when, t->data);
      ran++;
    }
    for (size_t i = 0; i < polled_.size(); i++) {
      io* e = polled_[i];
      const short r = fds_[i].revents;
      if (e->dead || r == 0) continue;
      int ev = 0;
      if (r & POLLIN) ev |= PA_IO_EVENT_INPUT;
      if (r & POLLOUT) ev |= PA_IO_EVENT_OUTPUT;
      if (r & POLLHUP) ev |= PA_IO_EVENT_HANGUP;
      if (r & (POLLERR | POLLNVAL)) ev |= PA_IO_EVENT_ERROR;
      e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, pa_io_event_flags_t(ev), e->data);
      ran++;
    }
    sweep(ios_);
    sweep(timers_);
    sweep(defers_);
    return ran;
  }

 private:
  struct io {
    loop* l;
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t cb;
    void* data;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  struct timer {
    loop* l;
    bool on;
    timeval when;
    pa_time_event_cb_t cb;
    void* data;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  struct defer {
    loop* l;
    bool on;
    pa_defer_event_cb_t cb;
    void* data;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };

  template <typename T, typename E>
  static T* as(E* e) {
    return reinterpret_cast<T*>(e);
  }
  // Freed events stay (dead) until the end of the round that may still hold them.
  template <typename T>
  static void drop(T* e) {
    if (e->dead) return;
    e->dead = true;
    using Ev = std::conditional_t<std::is_same_v<T, io>, pa_io_event,
                                  std::conditional_t<std::is_same_v<T, timer>, pa_time_event, pa_defer_event>>;
    if (e->destroy) e->destroy(&e->l->api_, reinterpret_cast<Ev*>(e), e->data);
  }
  template <typename T>
  static void sweep(std::vector<std::unique_ptr<T>>& v) {
    std::erase_if(v, [](const std::unique_ptr<T>& e) { return e->dead; });
  }
  static int64_t usOf(const timeval& tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }
  static int64_t wallUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);  // libpulse gives a foreign loop's timers in wall-clock time
    return usOf(tv);
  }

  pa_mainloop_api api_{};
  std::vector<std::unique_ptr<io>> ios_;
  std::vector<std::unique_ptr<timer>> timers_;
  std::vector<std::unique_ptr<defer>> defers_;
  std::vector<pollfd> fds_;
  std::vector<io*> polled_;
};

// One connection to the server on a loop that only its owner's thread runs.
class conn {
 public:
  conn() = default;
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
  }

  base::Error Connect() {
    ctx_ = pa_context_new(loop_.Api(), "Tandril语音");
    if (!ctx_) return base::Error("pa_context_new");
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Failure();
    return WaitFor([&] {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (!PA_CONTEXT_IS_GOOD(s)) return -1;
      return s == PA_CONTEXT_READY ? 1 : 0;
    });
  }

  // Runs the loop until done() gives 1 (no error) or -1 (the server's error), or the wait
  // runs out.
  template <typename F>
  base::Error WaitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    for (;;) {
      const int d = done();
      if (d > 0) return {};
      if (d < 0) return Failure();
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return base::Error("声音服务器没有应答");
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (loop_.Iterate(int(ms) + 1) < 0) return Failure();
    }
  }

  // Waits until the operation has run its callbacks.
  base::Error Finish(pa_operation* op) {
    if (!op) return Failure();
    base::Error e = WaitFor([&] {
      const pa_operation_state_t s = pa_operation_get_state(op);
      if (s == PA_OPERATION_CANCELLED) return -1;
      return s == PA_OPERATION_DONE ? 1 : 0;
    });
    pa_operation_unref(op);
    return e;
  }

  // Runs whatever is ready without waiting; false once the connection is gone.
  bool Drain() {
    for (int i = 0; i < kMaxDispatch; i++) {
      const int r = loop_.Iterate(0);
      if (r < 0) return false;
      if (r == 0) break;
    }
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
  }

  base::Error Failure() const {
    return base::Error(ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "PulseAudio");
  }

  pa_context* Ctx() const { return ctx_; }

 private:
  loop loop_;  // outlives the context
  pa_context* ctx_ = nullptr;
};

class pulseDevice final : public Stopper {
 public:
  pulseDevice() = default;
  ~pulseDevice() override { Stop(); }

  base::Error Stop() override {
    std::call_once(once_, [&] {
      stop_.store(true);
      if (thread_.joinable()) thread_.join();
      if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    });
    return {};
  }

  base::Error Open(const DeviceInfo* device, bool capture, int sampleRate, int channels, int frameSamples) {
    const std::string what = capture ? "打开麦克风失败" : "打开播放设备失败";
    if (auto e = c_.Connect()) return base::Error::Wrapf(what, e);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(sampleRate), uint8_t(channels)};
    if (!pa_sample_spec_valid(&spec)) return paError(what, "采样格式无效");
    stream_ = pa_stream_new(c_.Ctx(), capture ? "采集" : "播放", &spec, nullptr);
    if (!stream_) return base::Error::Wrapf(what, c_.Failure());

    sampleBytes_ = size_t(channels) * 2;
    frameBytes_ = size_t(frameSamples) * sampleBytes_;
    tick_ = std::chrono::microseconds(int64_t(frameSamples) * 1000000 / sampleRate);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    const char* name = nullptr;
    if (device && device->id) name = static_cast<const std::string*>(device->id.get())->c_str();
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    int r = 0;
    if (capture) {
      attr.fragsize = uint32_t(frameBytes_);
      r = pa_stream_connect_record(stream_, name, &attr, flags);
    } else {
      attr.tlength = uint32_t(kPlaybackFrames * frameBytes_);
      attr.minreq = uint32_t(frameBytes_);
      attr.prebuf = 0;
      out_.resize(kPlaybackFrames * frameBytes_);
      r = pa_stream_connect_playback(stream_, name, &attr, flags, nullptr, nullptr);
    }
    if (r < 0) return base::Error::Wrapf(what, c_.Failure());
    if (auto e = c_.WaitFor([&] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          if (!PA_STREAM_IS_GOOD(s)) return -1;
          return s == PA_STREAM_READY ? 1 : 0;
        }))
      return base::Error::Wrapf(what, e);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  std::unique_ptr<frameChunker> chunker;
  std::unique_ptr<framePlayer> player;

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      next += tick_;
      const auto now = std::chrono::steady_clock::now();
      if (next + tick_ < now) next = now;  // fell far behind: no burst of catching up
      std::this_thread::sleep_until(next);
      if (!(chunker ? takeCaptured() : topUp())) return;
    }
  }

  // Everything the server has recorded since the last wake-up, to the chunker.
  bool takeCaptured() {
    if (!c_.Drain()) return false;
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0) return false;
      if (n == 0) return true;
      if (data) chunker->Feed(static_cast<const uint8_t*>(data), n);  // null: a hole
      pa_stream_drop(stream_);
    }
  }

  // All the room the server has, in whole samples (its grants need not be whole frames),
  // sent at once.
  bool topUp() {
    if (!c_.Drain()) return false;
    size_t room = pa_stream_writable_size(stream_);
    if (room == size_t(-1)) return false;
    room = std::min(room, out_.size());
    room -= room % sampleBytes_;
    if (room == 0) return true;
    player->Fill(out_.data(), room);
    if (pa_stream_write(stream_, out_.data(), room, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
    return c_.Drain();
  }

  conn c_;
  pa_stream* stream_ = nullptr;
  size_t sampleBytes_ = 2;  // one sample of every channel
  size_t frameBytes_ = 0;
  std::chrono::microseconds tick_{20000};
  std::vector<uint8_t> out_;  // one write's worth of playback bytes
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::once_flag once_;
};

class pulseIO final : public AudioIO {
 public:
  base::Error Close() override { return {}; }

  base::Result<std::vector<DeviceInfo>> ListCapture() override { return list(true); }
  base::Result<std::vector<DeviceInfo>> ListPlayback() override { return list(false); }

  base::Result<std::unique_ptr<Stopper>> OpenCapture(const DeviceInfo* device, int sampleRate, int channels,
                                                     int frameSamples, OnFrame onFrame) override {
    auto d = std::make_unique<pulseDevice>();
    d->chunker = std::make_unique<frameChunker>(size_t(frameSamples * channels), std::move(onFrame));
    if (auto e = d->Open(device, true, sampleRate, channels, frameSamples)) return e;
    return std::unique_ptr<Stopper>(std::move(d));
  }

  base::Result<std::unique_ptr<Stopper>> OpenPlayback(const DeviceInfo* device, int sampleRate, int channels,
                                                      int frameSamples, NextFrame nextFrame) override {
    auto d = std::make_unique<pulseDevice>();
    d->player = std::make_unique<framePlayer>(size_t(frameSamples * channels), std::move(nextFrame));
    if (auto e = d->Open(device, false, sampleRate, channels, frameSamples)) return e;
    return std::unique_ptr<Stopper>(std::move(d));
  }

 private:
  struct listing {
    bool capture = false;
    std::string def;
    std::vector<DeviceInfo> out;
    void add(const char* name, const char* description) {
      if (!name) return;
      DeviceInfo d;
      d.Name = std::string(description && *description ? description : name).substr(0, 256);
      d.IsDefault = def == name;
      d.id = std::make_shared<const std::string>(name);
      out.push_back(std::move(d));
    }
  };

  static base::Result<std::vector<DeviceInfo>> list(bool capture) {
    conn c;
    if (auto e = c.Connect()) return base::Error::Wrapf("无法枚举音频设备", e);
    listing l;
    l.capture = capture;
    auto onServer = [](pa_context*, const pa_server_info* i, void* data) {
      auto* l = static_cast<listing*>(data);
      const char* def = i ? (l->capture ? i->default_source_name : i->default_sink_name) : nullptr;
      if (def) l->def = def;
    };
    if (auto e = c.Finish(pa_context_get_server_info(c.Ctx(), onServer, &l)))
      return base::Error::Wrapf("无法枚举音频设备", e);
    pa_operation* op = nullptr;
    if (capture) {
      op = pa_context_get_source_info_list(
          c.Ctx(),
          [](pa_context*, const pa_source_info* i, int eol, void* data) {
            // A sink's monitor is what that sink plays, not a microphone.
            if (eol <= 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
              static_cast<listing*>(data)->add(i->name, i->description);
          },
          &l);
    } else {
      op = pa_context_get_sink_info_list(
          c.Ctx(),
          [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            if (eol <= 0 && i) static_cast<listing*>(data)->add(i->name, i->description);
          },
          &l);
    }
    if (auto e = c.Finish(op)) return base::Error::Wrapf("无法枚举音频设备", e);
    return std::move(l.out);
  }
};

}  // namespace

base::Result<std::unique_ptr<AudioIO>> NewPulseAudioIO() {
  conn c;
  if (auto e = c.Connect()) return base::Error::Wrapf("音频后端初始化失败", e);
  return std::unique_ptr<AudioIO>(new pulseIO());
}

}  // namespace voice
