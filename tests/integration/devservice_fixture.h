#pragma once
// Starts the real tandril-devservice program on an ephemeral port of 127.0.0.1 for a test,
// optionally over HTTPS with a certificate made at test time, and stops it with SIGTERM.
//
//   auto svc = tandril::testing::Devservice::Start({.tls = true});
//   ASSERT_TRUE(svc.ok()) << svc.error().Text();
//   (*svc)->BaseURL();   // "https://127.0.0.1:PORT"
//   (*svc)->RelayURL();  // "wss://127.0.0.1:PORT/ws"
//   (*svc)->CAFile();    // PEM of the test CA (for TANDRIL_CA_FILE)
//
// Account calls can be made to fail or wait, and counted:
//   (*svc)->SetAccountFault("/api/roles", AccountFault::Fail(500, "服务器忙"));
//   (*svc)->AccountRequests("/api/roles");  // requests that reached the endpoint
#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tandril::testing {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TestCert {
  std::string ca_file;    // the CA's certificate (PEM)
  std::string cert_file;  // server certificate for 127.0.0.1, ::1 and localhost, signed by the CA
  std::string key_file;   // the server's private key (PEM)
};

// Makes a fresh CA and a server certificate in dir (EC P-256, valid for one day).
base::Result<TestCert> MakeTestCert(const std::filesystem::path& dir);

// A port on 127.0.0.1 that accepts connections into its backlog and never answers: a stalled
// server. Closing it first gives a port where connections are refused.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  unsigned short Port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const;  // "<scheme>://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The test switch of one account endpoint.
struct AccountFault {
  int status = 0;                      // answer with this status instead of serving (0: serve)
  std::string error;                   // the answer's {"error": ...} text
  std::optional<std::string> body;     // the answer's body as it is instead (status 200 when 0)
  std::chrono::milliseconds delay{0};  // wait this long (real time) before answering

  static AccountFault Fail(int status, std::string error) {
    AccountFault f;
    f.status = status;
    f.error = std::move(error);
    return f;
  }
  static AccountFault Answer(std::string body, int status = 200) {
    AccountFault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  // Served as usual after the wait (held until the switch changes, for a long one).
  static AccountFault Wait(std::chrono::milliseconds delay) {
    AccountFault f;
    f.delay = delay;
    return f;
  }
};

class Devservice {
 public:
  struct Options {
    bool tls = false;
    std::vector<std::string> extra_args;  // passed after the fixture's own
  };

  // Starts the program and waits (up to 20 s) for its "listening on" line. With tls, cert
  // is served instead of a certificate made for the test.
  static base::Result<std::unique_ptr<Devservice>> Start(Options opt, std::optional<TestCert> cert = std::nullopt);
  static base::Result<std::unique_ptr<Devservice>> Start() { return Start(Options{}); }
  ~Devservice();

  unsigned short Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }
  bool Tls() const { return tls_; }
  std::string BaseURL() const;   // "http(s)://127.0.0.1:PORT"
  std::string RelayURL() const;  // "ws(s)://127.0.0.1:PORT/ws"
  const std::string& CAFile() const { return cert_.ca_file; }

  // SIGTERM, then waits for the exit (SIGKILL after 10 s). Safe to call twice.
  void Stop();
  // SIGKILL, as a crash: nothing is saved or closed on the way out. Safe to call twice.
  void Kill();
  // The account endpoints' switches and counters, by path ("/api/me", "/api/roles",
  // "/api/voice", "/api/devices/rename", ...). Changing a switch lets requests waiting on
  // it go at once. Over TLS the calls need TANDRIL_CA_FILE set to CAFile(), as the client does.
  base::Error SetAccountFault(const std::string& path, const AccountFault& f);
  base::Error ClearAccountFault(const std::string& path);
  base::Error ClearAccountFaults();
  base::Result<int64_t> AccountRequests(const std::string& path);
  base::Error ResetAccountRequests();

  // What the program wrote so far (standard output and error combined).
  std::string Output() const { return proc_.Out(); }

 private:
  Devservice() = default;
  // POST (with a body) or GET /test/account; the reply's JSON.
  base::Result<std::string> accountSwitches(const std::optional<std::string>& body);
  std::unique_ptr<TempDir> dir_;
  TestCert cert_;
  base::Process proc_;
  unsigned short port_ = 0;
  bool tls_ = false;
  bool stopped_ = true;  // until the program runs
};

}  // namespace tandril::testing
