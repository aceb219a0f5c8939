/*
 * Keeps a version text and named installers in memory and serves them over HTTP, with POST
 * endpoints that replace them while the server runs. RegisterUpdate makes one ReleaseStore that
 * its handlers share by shared_ptr, with a mutex guarding each access. A download path exists only
 * once an installer has been posted under its name; later posts change just the stored entry,
 * which the path's handler looks up on each GET.
 */
#include "devservice/update.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace devservice {

namespace {

// The value of one query parameter of a request target (no percent-decoding).
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    const size_t eq = kv.find('=');
    // The first match wins. Without "=", eq is npos and the whole piece is the key, so "?declare"
    // gives "" rather than nullopt and is then answered 400 as a bad number.
    if (kv.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The name is joined into a path that is matched exactly, so only characters that need no escaping
// pass: "a%20b" is refused for its "%".
bool plainName(std::string_view n) {
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

class ReleaseStore {
 public:
  struct Installer {
    std::string data;
    std::optional<uint64_t> declared;
  };

  void SetRelease(std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    release_ = std::move(text);
  }
  // Returns a copy, so the answer is built outside the lock and a later SetRelease cannot change
  // it.
  std::optional<std::string> Release() const {
    std::lock_guard<std::mutex> l(mu_);
    return release_;
  }
  // True when the name is new.
  bool SetInstaller(const std::string& name, Installer in) {
    std::lock_guard<std::mutex> l(mu_);
    return installers_.insert_or_assign(name, std::move(in)).second;
  }
  std::optional<Installer> Get(const std::string& name) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = installers_.find(name);
    if (it == installers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> release_;
  std::map<std::string, Installer> installers_;
};

std::shared_ptr<ReleaseStore> RegisterUpdate(Server& srv, std::filesystem::path release_file) {
  auto store = std::make_shared<ReleaseStore>();
  srv.Handle("GET", "/version.json", [store, release_file](const Request& req) {
    auto text = store->Release();
    // A posted empty text still counts as set, so the file is not read then.
    if (!text && !release_file.empty()) {
      auto data = base::ReadFile(release_file, 1 << 20);
      if (data)
        text.emplace(data->begin(), data->end());
      else
        std::fprintf(stderr, "tandril-devservice: release file: %s\n", data.error().Text().c_str());
    }
    if (!text) return Server::Text(req, 404, "no release\n");
    return Server::Text(req, 200, *text, "application/json");
  });
  srv.Handle("POST", "/test/release", [store](const Request& req) {
    store->SetRelease(req.body);
    return Server::Text(req, 200, "ok\n");
  });
  Server* s = &srv;
  srv.Handle("POST", "/test/installer", [store, s](const Request& req) {
    const std::string& target = req.target;
    auto name = queryValue(target, "name");
    if (!name || !plainName(*name)) return Server::Text(req, 400, "bad name\n");
    ReleaseStore::Installer in{req.body, std::nullopt};
    if (auto d = queryValue(target, "declare")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(d->data(), d->data() + d->size(), n);
      // Parsing stops at the first non-digit, so the end check refuses "12x"; a value over 64 bits
      // fails through ec.
      if (ec != std::errc() || p != d->data() + d->size())
        return Server::Text(req, 400, "bad declare\n");
      in.declared = n;
    }
    // The entry is stored before its path is registered, and a repeated name registers nothing
    // again.
    if (store->SetInstaller(*name, std::move(in))) {
      s->Handle("GET", "/download/" + *name, [store, n = *name](const Request& get) {
        auto inst = store->Get(n);
        if (!inst) return Server::Text(get, 404, "not found\n");
        Response res = Server::Text(get, 200, inst->data, "application/octet-stream");
        if (inst->declared) {
          res.Set("Content-Length", std::to_string(*inst->declared));
          // With 10 bytes stored and declare=15, a kept connection would let the next answer pass
          // for the missing 5.
          res.keep_alive = false;
        }
        return res;
      });
    }
    return Server::Text(req, 200, "ok\n");
  });
  return store;
}

}  // namespace devservice
