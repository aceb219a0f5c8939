#pragma once
// A tiny WebSocket server on 127.0.0.1 for the client's tests, one thread per connection.
#include <memory>
#include <string>

namespace testws {

// A self-signed certificate for the given subject names ("DNS:localhost,IP:127.0.0.1").
struct TestCert {
  std::string cert_pem, key_pem;
};
TestCert MakeCert(const std::string& san);

//   Echo: echoes every message; "big" answers 2 MiB, "burst:N" N texts, "bye" closes with 4000.
//   Refuse: answers the upgrade with 401 and the body "unauthorized".
//   Silent: accepts TCP and never answers.
//   Deaf: upgrades, never reads (so never answers pings), sends what Send queues.
//   Paced: upgrades and reads (answering the pings before) only as many messages as Allow let.
class TestServer {
 public:
  enum class Mode { Echo, Refuse, Silent, Deaf, Paced };

  explicit TestServer(Mode mode, const TestCert* cert = nullptr);
  ~TestServer();

  std::string Url(const std::string& rest = "/ws") const;
  unsigned short Port() const;
  void Send(std::string s);
  // Paced: n more messages may be read.
  void Allow(int n);
  // The upgrade request's target and headers.
  std::string Target();
  std::string Header(const std::string& name);
  // The close code the client sent, once the connection has ended (-1 before).
  int WaitCloseCode();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testws
