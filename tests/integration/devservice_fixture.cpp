/*
 * Runs the devservice program as a child process for tests and steers it over HTTP. Start launches
 * it on a port the system picks and reads that port from the captured output; the addresses handed
 * to tests are built from it and the TLS flag. The account switches and request counts go through
 * one helper that talks to /test/account, so they need a running program. A flag records whether
 * the process is already ended, which lets stopping, killing and destruction follow one another in
 * any order. Temporary folders, throwaway certificates and a port that does not answer complete
 * the set.
 */
#include "tests/integration/devservice_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "client/account/httpc.h"

#ifndef TANDRIL_DEVSERVICE_PATH
#error "TANDRIL_DEVSERVICE_PATH must name the tandril-devservice program"
#endif

namespace tandril::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string t = (fs::temp_directory_path() / "tandril-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder. On failure path_ stays empty, which
  // Start checks and the destructor skips.
  if (mkdtemp(t.data())) path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// The zeroed port field asks the system for a free port, and getsockname reads back which one it
// gave. Nothing calls accept: the system completes connections into the queue of 16, and the peer
// waits for a reply in vain.
SilentPort::SilentPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPort::URL(const std::string& scheme) const {
  return base::Sprintf("%s://127.0.0.1:%d", scheme, int(port_));
}

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The context must name issuer and subject, because values such as "hash" and "keyid" are computed
// from those certificates. X509_add_ext stores a copy, so the extension is freed here either way.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the certificate is its own issuer and is signed with its own key. The public
// key and names are set before the extensions, which may be computed from them, and the signature
// comes last because it covers the rest.
Cert makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, the one that has extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         addExt(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return c;
}

// Writes the certificate if there is one, otherwise the key, unencrypted. fclose stands first in
// the result so that the file is closed even after a failed write, and its own failure counts
// because buffered data may be lost there.
bool writePem(const fs::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// The CA signs the server certificate and its private key is then dropped, so no further
// certificate can be issued from ca.pem.
base::Result<TestCert> MakeTestCert(const fs::path& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return base::Error("test certificate: key generation failed");
  Cert ca = makeCert(ca_key.get(), "Tandril Test CA", 1, nullptr, nullptr, true);
  if (!ca) return base::Error("test certificate: CA failed");
  Cert leaf = makeCert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!leaf) return base::Error("test certificate: server certificate failed");
  TestCert out{(dir / "ca.pem").string(), (dir / "cert.pem").string(), (dir / "key.pem").string()};
  if (!writePem(out.ca_file, ca.get(), nullptr) || !writePem(out.cert_file, leaf.get(), nullptr) ||
      !writePem(out.key_file, nullptr, key.get()))
    return base::Error("test certificate: cannot write into " + dir.string());
  return out;
}

base::Result<std::unique_ptr<Devservice>> Devservice::Start(Options opt, std::optional<TestCert> given) {
  std::unique_ptr<Devservice> d(new Devservice());
  d->dir_ = std::make_unique<TempDir>();
  if (d->dir_->path().empty()) return base::Error("devservice fixture: no temporary folder");
  base::Command cmd;
  cmd.args = {TANDRIL_DEVSERVICE_PATH, "--host", "127.0.0.1", "--port", "0"};
  if (opt.tls) {
    // A given certificate is used as it is; otherwise a new one goes into the fixture's own folder
    // and disappears with it.
    auto cert = given ? base::Result<TestCert>(*given) : MakeTestCert(d->dir_->path());
    if (!cert) return cert.error();
    d->cert_ = *cert;
    d->tls_ = true;
    cmd.args.insert(cmd.args.end(), {"--tls-cert", cert->cert_file, "--tls-key", cert->key_file});
  }
  cmd.args.insert(cmd.args.end(), opt.extra_args.begin(), opt.extra_args.end());
  cmd.out = base::Output::Capture();
  // Error output joins the captured output, so the messages below can show why the program ended.
  cmd.err = base::Output::Stdout();
  auto p = base::Process::Start(cmd);
  if (!p) return p.error();
  d->proc_ = *p;
  // Cleared once a process exists. From here on, an early return destroys d, and its destructor
  // ends the program.
  d->stopped_ = false;

  const std::string marker = "tandril-devservice listening on 127.0.0.1:";
  auto limit = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string out = d->proc_.Out();
    size_t at = out.find(marker);
    if (at != std::string::npos) {
      size_t nl = out.find('\n', at);
      // The output may be caught in the middle of the line: "...:48" could still become
      // "...:48213". The port is read only when the newline is there.
      if (nl != std::string::npos) {
        int port = std::atoi(out.substr(at + marker.size(), nl - at - marker.size()).c_str());
        if (port <= 0 || port > 65535) return base::Error("devservice fixture: bad port in " + out);
        d->port_ = static_cast<unsigned short>(port);
        return d;
      }
    }
    // Looked at after the output, so a complete line wins over an early end. Out() is read again
    // to include what was written last.
    if (!d->proc_.Running()) {
      d->stopped_ = true;
      return base::Error("devservice fixture: program ended early: " + d->proc_.Out());
    }
    if (std::chrono::steady_clock::now() > limit) return base::Error("devservice fixture: no listening line: " + out);
    std::this_thread::sleep_for(5ms);
  }
}

Devservice::~Devservice() { Stop(); }

// Asks first and gives the program 10 s to finish, then kills it. Further calls do nothing.
void Devservice::Stop() {
  if (stopped_) return;
  stopped_ = true;
  proc_.Terminate();
  if (!proc_.Wait(10s)) {
    proc_.Kill();
    proc_.Wait();
  }
}

// Ends the program without asking, so it gets no chance to finish its work.
void Devservice::Kill() {
  if (stopped_) return;
  stopped_ = true;
  proc_.Kill();
  proc_.Wait();
}

// With a body it posts a change, without one it gets the current state. A status other than 200
// becomes an error holding the reply's text.
base::Result<std::string> Devservice::accountSwitches(const std::optional<std::string>& body) {
  tandril::HttpClient http;
  tandril::HttpRequest req;
  req.method = body ? "POST" : "GET";
  req.url = BaseURL() + "/test/account";
  req.body = body;
  req.timeout = 20s;
  base::Context ctx;
  auto r = http.Do(ctx, req);
  if (!r) return r.error();
  if (r->status != 200) return base::Errorf(base::Sprintf("devservice /test/account: %d %s", r->status, r->body));
  return r->body;
}

base::Error Devservice::SetAccountFault(const std::string& path, const AccountFault& f) {
  // The body is sent only when set. Fail(500, "busy") on /api/me, for example, goes out under
  // "faults" with that path as the key.
  nlohmann::json j{{"status", f.status}, {"error", f.error}, {"delay_ms", f.delay.count()}};
  if (f.body) j["body"] = *f.body;
  return accountSwitches(nlohmann::json{{"faults", {{path, j}}}}.dump()).error();
}

base::Error Devservice::ClearAccountFault(const std::string& path) {
  // A null in place of the settings removes the switch of this one path.
  return accountSwitches(nlohmann::json{{"faults", {{path, nullptr}}}}.dump()).error();
}

base::Error Devservice::ClearAccountFaults() { return accountSwitches(R"({"clear": true})").error(); }

base::Error Devservice::ResetAccountRequests() { return accountSwitches(R"({"reset_requests": true})").error(); }

base::Result<int64_t> Devservice::AccountRequests(const std::string& path) {
  auto body = accountSwitches(std::nullopt);
  if (!body) return body.error();
  auto doc = base::Parse(*body);
  if (!doc) return doc.error();
  const auto& counts = (*doc)["requests"];
  // A path without an entry was not requested and gives 0; a failed query gives an error instead,
  // so the two stay apart.
  if (!counts.is_object() || !counts.contains(path)) return int64_t{0};
  return counts[path].get<int64_t>();
}

std::string Devservice::BaseURL() const {
  return base::Sprintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", int(port_));
}

std::string Devservice::RelayURL() const {
  return base::Sprintf("%s://127.0.0.1:%d/ws", tls_ ? "wss" : "ws", int(port_));
}

}  // namespace tandril::testing
