#pragma once
// A PulseAudio server of the test's own, in a runtime folder of its own: a default speaker
// (null sink), optionally the virtual cable (a null sink named as the helper looks for it),
// and a microphone fed with a 440 Hz tone. Programs reach it through Env().
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "tests/integration/devservice_fixture.h"

namespace testpulse {

struct Options {
  bool cable = true;
  bool tone = true;  // feed the microphone
};

class PrivatePulse {
 public:
  // Empty when a program it needs (pulseaudio, pacat, parec) is missing: the test skips.
  static std::string Missing();

  static base::Result<std::unique_ptr<PrivatePulse>> Start(Options opt);
  ~PrivatePulse();

  // PULSE_SERVER and the runtime folders, and SDL_AUDIODRIVER=pulseaudio.
  const std::vector<std::pair<std::string, std::string>>& Env() const { return env_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }

  // Records `seconds` of the cable's monitor as 8000 Hz mono samples.
  base::Result<std::vector<int16_t>> RecordCable(double seconds);
  // What `pactl args…` prints about this server.
  base::Result<std::string> Pactl(std::vector<std::string> args) const;

 private:
  PrivatePulse() = default;
  tandril::testing::TempDir dir_;
  base::Process server_, feeder_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The power of one frequency in the samples (Goertzel), on the scale of the mean square.
double tonePower(const std::vector<int16_t>& x, double freq, double rate = 8000);
double meanSquare(const std::vector<int16_t>& x);

}  // namespace testpulse
