#pragma once
// Starts tandril-engine-host for a test and talks to it over its standard input and output
// (the command protocol is described at the top of engine_host.cpp).
//
//   auto a = EngineHost::Start();
//   ASSERT_TRUE(a.ok()) << a.error().Text();
//   (*a)->Set("token", token);  (*a)->Start();
//   auto ev = (*a)->WaitEvent([](const nlohmann::json& ev) { return ev["kind"] == 9; });
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tandril::testing {

class EngineHost {
 public:
  // args go to the host's command line; env entries ("NAME=value") are set in its
  // environment, over this process's.
  static base::Result<std::unique_ptr<EngineHost>> Start(const std::vector<std::string>& args = {},
                                                         const std::vector<std::string>& env = {});
  // The same for another build of the host: command is the program and the arguments
  // before args (such as wine and a Windows host).
  static base::Result<std::unique_ptr<EngineHost>> StartProgram(const std::vector<std::string>& command,
                                                                const std::vector<std::string>& args = {},
                                                                const std::vector<std::string>& env = {});
  ~EngineHost();  // quits, then kills after 10 s

  // Sends one command line; the reply lines ("ok" last), or an error with the "err" text
  // or a time-out.
  base::Result<std::vector<std::string>> Do(const std::string& line,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Shorthands that fail the calling test on an error.
  void Set(const std::string& key, const std::string& value);
  void Cmd(const std::string& line);

  // Every event reported so far from the from-th (each with "at_us", the steady clock's
  // microseconds when it was read), how many came, and the first one (in order, from the
  // start) that matches, waiting for it up to limit.
  std::vector<nlohmann::json> Events(size_t from = 0);
  size_t EventCount();
  // When the n-th event of `kind` after the from-th was read (as "at_us"), once it came;
  // the events are not parsed for it.
  std::optional<int64_t> KindAt(int kind, size_t from, size_t n);
  std::optional<nlohmann::json> WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<nlohmann::json> WaitKind(int kind, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The first confirmation the host asked for since the last call, waiting up to limit.
  std::optional<nlohmann::json> WaitAsk(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the newest status reported is s.
  bool WaitStatus(int s, std::chrono::milliseconds limit = std::chrono::seconds(20));
  pid_t Pid() const { return pid_; }
  // The clipboard's formats now: name (or number) -> (size, sha256 hex).
  std::vector<std::tuple<std::string, size_t, std::string>> Clip();

 private:
  EngineHost() = default;
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1;   // the host's standard input
  int out_ = -1;  // its standard output
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;
  // Each event line as read, with its kind and when it was read; parsed when asked for
  // (events_ holds the parsed ones, the first of raw_).
  struct rawEvent {
    std::string json;
    int kind = 0;
    int64_t at_us = 0;
  };
  std::vector<rawEvent> raw_;
  std::vector<nlohmann::json> events_;
  void parseNew();
  std::deque<nlohmann::json> asks_;
  int status_ = -1;
  bool ended_ = false;
  std::mutex cmdMu_;  // one command at a time
};

}  // namespace tandril::testing
