#pragma once
// The whole stand-in service: one server with every endpoint registered.
#include "devservice/server.h"

namespace devservice {

class Service {
 public:
  explicit Service(Options opt);
  ~Service();
  unsigned short Start();
  void Stop();
  Server& server() { return server_; }

 private:
  Server server_;
};

}  // namespace devservice
