#pragma once
// A small HTTP(S) client over libcurl, shared by the account API, the entrance probe,
// the version file and the installer download.
//
// TLS peer and host verification are always on. The system's CA store is used, plus the
// certificates of the PEM file named by TANDRIL_CA_FILE when that is set. Proxies come from
// the environment (http_proxy, https_proxy, all_proxy, no_proxy); loopback hosts never use
// one. Every wait watches the caller's context and the request's own time-out, which runs on
// the injected clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tandril {

// The request's own time-out passed (not the caller's context).
inline const base::Error kHttpTimeout = base::Error::Sentinel("request timed out");

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string user_agent;                                    // "User-Agent", when not empty
  std::string bearer;                                        // "Authorization: Bearer <bearer>", when not empty
  std::optional<std::string> body;                           // sent as is (set Content-Type yourself)

  // Overall limit for this request, on the client's clock; 0 leaves it to the context.
  base::Duration timeout{0};
  // A new connection for this request, closed afterwards (no reuse either way).
  bool fresh_connection = false;

  // Keep at most this many body bytes. When more arrives, the transfer stops right there
  // (the connection is closed, nothing more is read) and the reply is returned as a success
  // with the first max_body bytes and truncated set; a body of exactly max_body bytes is
  // whole. 0 keeps everything. Ignored when `sink` is set.
  size_t max_body = 0;
  // A failure while the body is read (after the status arrived) is no error: the response
  // keeps what was read and says why it ended in body_error. Not with a sink.
  bool keep_partial_body = false;
  // Streams the body instead of keeping it. Called once before any body byte with the
  // status and the declared length (-1 when unknown); an error stops the transfer.
  std::function<base::Error(int status, int64_t declared_length)> on_start;
  // Receives the body piece by piece; an error stops the transfer and is returned.
  std::function<base::Error(std::string_view piece)> sink;
};

struct HttpResponse {
  int status = 0;
  std::string body;         // empty when a sink took it
  bool truncated = false;   // max_body cut the body (and ended the transfer)
  int64_t body_bytes = 0;   // body bytes received (kept or not; up to the piece that crossed max_body)
  std::string peer_ip;      // address of the server (or proxy) connected to
  base::Error body_error;   // keep_partial_body: why the body ended early
};

class HttpClient {
 public:
  explicit HttpClient(base::Clock& clock = base::Clock::Real());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its reply. Any status is a reply; an error means no
  // complete reply arrived: its text is the transport's message (with the peer address when
  // one was reached); it wraps the context's error when the context ended, or kHttpTimeout.
  // Requests on one client may run at once; later ones reuse idle connections.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req);

 private:
  struct Impl;
  base::Clock& clock_;
  std::mutex mu_;  // guards impl_ (never held during a request)
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandril
