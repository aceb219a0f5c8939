// The signalling client against the stand-in service's relay (rooms on /ws).
#include <gtest/gtest.h>

#include "devservice/service.h"
#include "signal_rooms.h"

namespace {

class DevserviceRelay : public signaltest::RelayBackend {
 public:
  DevserviceRelay() : svc_(devservice::Options{}) { port_ = svc_.Start(); }
  ~DevserviceRelay() override { svc_.Stop(); }

  // Empty until the service serves rooms on /ws.
  std::string URL() override {
    std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
    base::WsOptions o;
    o.ping_interval = base::Duration::zero();
    auto probe = base::WsConn::Dial(base::Context(), url + "?room=probe", o);
    if (!probe.ok()) return "";
    (*probe)->Abort();
    return url;
  }
  void Stop() override { svc_.Stop(); }

 private:
  devservice::Service svc_;
  unsigned short port_ = 0;
};

}  // namespace

namespace signaltest {
INSTANTIATE_TEST_SUITE_P(Devservice, SignalRooms,
                         testing::Values(Backend{"devservice", [] { return std::make_unique<DevserviceRelay>(); }}));
}  // namespace signaltest
