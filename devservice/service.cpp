#include "devservice/service.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/pathutf8.h"
#include "devservice/account.h"
#include "devservice/relay.h"
#include "devservice/update.h"

namespace devservice {

Service::Service(Options opt) : server_(opt) {
  server_.Handle("GET", "/healthz", [](const Request& req) {
    return Server::Text(req, 200, "ok\n");
  });
  auto accounts = RegisterAccount(server_);
  if (!opt.data_dir.empty()) {
    const std::filesystem::path dir = base::PathFromUTF8(opt.data_dir);
    std::error_code ec;
    // Only a folder made here is closed to others: an existing one (a home folder, say) keeps
    // its rights, and the accounts file is the owner's alone either way.
    const bool made = std::filesystem::create_directories(dir, ec);
    if (!ec && made) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) throw std::runtime_error("data folder " + opt.data_dir + ": " + ec.message());
    if (auto err = accounts->Persist(dir / "accounts.json"))
      throw std::runtime_error(err.Text());
    kept_ = accounts;
  }
  RegisterRelay(server_, accounts, opt.relay, opt.clock);
  RegisterUpdate(server_, base::PathFromUTF8(opt.release_file));
}

Service::~Service() { Stop(); }

unsigned short Service::Start() { return server_.Start(); }

void Service::Stop() {
  server_.Stop();
  if (!kept_) return;
  if (auto err = kept_->Save()) std::fprintf(stderr, "tandril-devservice: %s\n", err.Text().c_str());
}

}  // namespace devservice
