#include "devservice/service.h"

#include "devservice/account.h"
#include "devservice/relay.h"
#include "devservice/update.h"

namespace devservice {

Service::Service(Options opt) : server_(std::move(opt)) {
  server_.Handle("GET", "/healthz", [](const Request& req) {
    return Server::Text(req, 200, "ok\n");
  });
  auto accounts = RegisterAccount(server_);
  RegisterRelay(server_, accounts);
  RegisterUpdate(server_);
}

Service::~Service() { Stop(); }

unsigned short Service::Start() { return server_.Start(); }

void Service::Stop() { server_.Stop(); }

}  // namespace devservice
