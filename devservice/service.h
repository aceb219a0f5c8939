#pragma once
// The whole stand-in service: one server with every endpoint registered. With a data folder
// the account store is kept there (accounts.json) and saved once more on Stop.
#include <memory>

#include "devservice/server.h"

namespace devservice {

class AccountStore;

class Service {
 public:
  explicit Service(Options opt);
  ~Service();
  unsigned short Start();
  void Stop();
  Server& server() { return server_; }

 private:
  Server server_;
  std::shared_ptr<AccountStore> kept_;  // the store, when it is kept in the data folder
};

}  // namespace devservice
