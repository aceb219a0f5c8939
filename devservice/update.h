#pragma once
// The version file and installer downloads of the stand-in service, with test endpoints
// that set what they serve (for integration tests; the service listens on loopback only).
//
//   GET  /version.json            the version file set last by /test/release; before that the
//                                 release file's text as it is now (404 without one)
//   GET  /download/<name>         an installer set by /test/installer
//   POST /test/release            body: the version file's text, served as it is
//   POST /test/installer?name=N[&declare=L]
//                                 body: the bytes served at /download/N; with declare the
//                                 reply announces L bytes and the connection closes after
//                                 the body (a cut download when L is larger)
#include <filesystem>
#include <memory>

#include "devservice/server.h"

namespace devservice {

class ReleaseStore;

// Registers the endpoints on srv over a new, empty store; release_file ("" for none) is
// read at each request for the version file until /test/release sets one.
std::shared_ptr<ReleaseStore> RegisterUpdate(Server& srv, std::filesystem::path release_file = {});

}  // namespace devservice
