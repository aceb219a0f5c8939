/*
 * Performs HTTP requests over libcurl and turns each outcome into a reply or an error. Do checks
 * the request, takes an idle multi handle or makes one, sets up an easy handle and drives it in a
 * loop that looks at the context between short waits. libcurl reports back through the static
 * callbacks of Transfer, which fill the response, feed the sink or stop the transfer; afterwards
 * Do reads the flags they left to decide why it ended. The multi handle then returns to the idle
 * list with its connection cache, so a later request can reuse a connection.
 */
#include "client/account/httpc.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace tandril {

namespace {

// How long one wait for socket activity may last before the context is looked at again.
constexpr int kPollSliceMs = 20;

// call_once lets several threads construct their first client at the same moment while libcurl's
// global state is set up a single time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool isLoopbackHost(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // libcurl returns an IPv6 host in brackets, which inet_pton rejects: "[::1]" has 5 characters,
  // so substr(1, 3) leaves "::1".
  if (host.starts_with("[")) host = host.substr(1, host.size() >= 2 ? host.size() - 2 : 0);
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Lets libcurl split the URL, so this check and the transfer read it by the same parser. The flags
// are 0, hence a URL without a scheme is an error and none is guessed. The scheme comes back in
// lower case, and Do relies on that when it compares it with "https".
base::Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Error("out of memory");
  UrlParts out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) out.scheme = s;
    curl_free(s);
    s = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK) out.host = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Errorf("bad URL: %s", curl_url_strerror(rc));
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https") return base::Errorf("unsupported URL scheme %q", out.scheme);
  return out;
}

// The extra certificates of TANDRIL_CA_FILE, read for each request.
class ExtraCAs {
 public:
  ExtraCAs() = default;
  // The destructor frees the certificates, so a copy would free each of them twice.
  ExtraCAs(const ExtraCAs&) = delete;
  ExtraCAs& operator=(const ExtraCAs&) = delete;
  ~ExtraCAs() {
    for (X509* c : certs_) X509_free(c);
  }

  // An unset or empty variable is no error and leaves the list empty. A file that is named but
  // cannot be opened, or yields no certificate, fails the request instead of quietly going on with
  // the system's certificates alone.
  base::Error Load() {
    const char* path = std::getenv("TANDRIL_CA_FILE");
    if (!path || !*path) return {};
    BIO* bio = BIO_new_file(path, "r");
    if (!bio) return base::Errorf("TANDRIL_CA_FILE: cannot read %s: %s", path, std::strerror(errno));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(c);
    BIO_free(bio);
    // The read loop ends when PEM_read_bio_X509 finds no further certificate, which leaves an
    // entry in OpenSSL's per-thread error queue. Left there, it could be taken for a failure of a
    // later TLS call.
    ERR_clear_error();
    if (certs_.empty()) return base::Errorf("TANDRIL_CA_FILE: no certificate in %s", path);
    return {};
  }
  bool Empty() const { return certs_.empty(); }

  // Adds the certificates to the store that libcurl filled from the system.
  static CURLcode AddToContext(CURL*, void* sslctx, void* self) {
    // The store takes its own reference to each certificate, so the destructor's X509_free stays
    // correct. The object must outlive the handshake, as libcurl holds a bare pointer to it.
    auto* cas = static_cast<ExtraCAs*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!store) return CURLE_SSL_CERTPROBLEM;
    for (X509* c : cas->certs_) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    ERR_clear_error();
    return CURLE_OK;
  }

 private:
  std::vector<X509*> certs_;
};

// State of one request, shared between Do and the callbacks. libcurl runs these inside
// curl_multi_perform, on the thread that called Do, so the fields need no lock. The pointers are
// borrowed from Do's frame.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  CURL* easy = nullptr;
  const base::Context* ctx = nullptr;
  bool started = false;
  bool capped = false;  // the write callback ended the transfer at max_body
  base::Error sink_err;
  std::string attempted_ip;

  // Calls on_start once, when the status and length are known.
  bool start() {
    if (started) return true;
    started = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp->status = static_cast<int>(code);
    if (req->on_start) {
      curl_off_t len = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      sink_err = req->on_start(resp->status, static_cast<int64_t>(len));
      if (sink_err) return false;
    }
    return true;
  }

  // Returning fewer bytes than were offered makes libcurl fail with CURLE_WRITE_ERROR. Do tells
  // the causes apart by sink_err, set when on_start or the sink refused, and by capped, set when
  // the body reached its limit.
  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (!t->start()) return 0;
    t->resp->body_bytes += static_cast<int64_t>(len);
    if (t->req->sink) {
      t->sink_err = t->req->sink(std::string_view(data, len));
      return t->sink_err ? 0 : len;
    }
    if (t->req->max_body > 0) {
      // With max_body 10 and 8 bytes kept, room is 2: a piece of 2 is stored whole, while a piece
      // of 5 adds 2 bytes and ends the transfer. body_bytes has then counted all 13.
      const size_t room = t->req->max_body > t->resp->body.size() ? t->req->max_body - t->resp->body.size() : 0;
      if (len > room) {
        // More than the cap: keep what fits and stop the transfer here, so that a reply
        // that goes on (slowly or for ever) cannot hold the request until its time-out.
        t->resp->body.append(data, room);
        t->resp->truncated = true;
        t->capped = true;
        return 0;  // not all taken: libcurl ends the transfer (CURLE_WRITE_ERROR)
      }
    }
    t->resp->body.append(data, len);
    return len;
  }

  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Do later reports
  // as an ended context.
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->ctx->Done() ? 1 : 0;
  }

  // Notes the address before connecting, so that an error can name it even when the connection is
  // never made. With several addresses tried, the last one stays. A reused connection opens no
  // socket and leaves the field empty.
  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(self);
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
    else if (a->family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    t->attempted_ip = buf;
#ifdef _WIN32
    const SOCKET fd = WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return fd == INVALID_SOCKET ? CURL_SOCKET_BAD : fd;
#else
    // SOCK_CLOEXEC keeps the socket from passing to a program started while the request runs; the
    // Windows branch gets the same from WSA_FLAG_NO_HANDLE_INHERIT.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
#endif
  }
};

}  // namespace

// Owns just the idle handles; one in use belongs to the Do call that took it. Every Do must
// therefore have returned before the client is destroyed.
struct HttpClient::Impl {
  std::vector<CURLM*> idle;  // multi handles (with their connection caches) not in use
  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
};

HttpClient::HttpClient(base::Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) { globalInit(); }

// Defined here because unique_ptr can delete Impl only where its type is complete.
HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req) {
  if (auto err = ctx.Err()) return base::Error::Wrap(err.Text(), err);
  auto parts = parseUrl(req.url);
  if (!parts) return parts.error();
  // A line break in one of these values would end its header line early and turn the rest into a
  // further header.
  if (hasLineBreak(req.method) || hasLineBreak(req.user_agent) || hasLineBreak(req.bearer))
    return base::Error("invalid request header");
  for (auto& [k, v] : req.headers)
    if (k.empty() || hasLineBreak(k) || hasLineBreak(v) || k.find(':') != std::string::npos)
      return base::Error("invalid request header");

  ExtraCAs cas;
  if (auto err = cas.Load()) return err;

  // A multi handle may serve only one thread at a time, so it leaves the list while in use.
  // Requests that run at once each get their own, and the list grows to the highest number that
  // ran together.
  CURLM* multi = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!impl_->idle.empty()) {
      multi = impl_->idle.back();
      impl_->idle.pop_back();
    }
  }
  if (!multi) multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!multi || !easy) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return base::Error("out of memory");
  }

  base::Context rctx = ctx;
  // rctx ends with the caller's context or at the time-out, whichever comes first. The loop and
  // the progress callback watch rctx; ctx itself is kept to tell the two apart afterwards.
  if (req.timeout > base::Duration::zero()) rctx = base::Context::WithTimeout(ctx, req.timeout, clock_);

  HttpResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.easy = easy;
  t.ctx = &rctx;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads run requests.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Never follow a redirect from https down to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, parts->scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // OpenSSL reads no trust store of its own on Windows: the system's ROOT store it is.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!cas.Empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ExtraCAs::AddToContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &cas);
  }
  // An empty proxy string switches proxies off, even those libcurl would take from the
  // environment.
  if (isLoopbackHost(parts->host)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (req.fresh_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A POST without a body still sets an empty one; otherwise libcurl would ask its read callback
  // for data, which by default reads standard input.
  if (req.body || req.method == "POST") {
    const std::string& b = req.body ? *req.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes. Without it the
    // body would end at its first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }

  bool has_type = false;
  for (auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_type) headers = curl_slist_append(headers, "Content-Type:");  // no form type by default
  // A header name with nothing after the colon removes libcurl's own header, here the "Expect:
  // 100-continue" that can hold back a larger body while it waits for the server.
  headers = curl_slist_append(headers, "Expect:");
  if (!req.user_agent.empty()) headers = curl_slist_append(headers, ("User-Agent: " + req.user_agent).c_str());
  if (!req.bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + req.bearer).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode result = CURLE_OK;
  bool ended_early = false;
  base::Error multi_err;
  curl_multi_add_handle(multi, easy);
  // Each round moves the transfer on, collects its result and only then looks at the context, so a
  // transfer that completed in this round counts even if the deadline has just passed.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_err = base::Error(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (rctx.Done()) {
      ended_early = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
  }
  // The progress callback may notice the ended context before the loop does. Both ways lead to the
  // same flag and so to the same error.
  if (!ended_early && !multi_err && result == CURLE_ABORTED_BY_CALLBACK && !t.sink_err && rctx.Done())
    ended_early = true;
  // Stopped at the cap: a complete reply as far as the caller is concerned (truncated set).
  if (!ended_early && !multi_err && result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
  // write has not run if no body byte came, so status and on_start are handled here. After a body
  // this call does nothing. An error from on_start lands in sink_err and is still reported below.
  if (!ended_early && !multi_err && result == CURLE_OK) t.start();  // a reply without a body

  long final_status = 0;  // set once a status line arrived
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) resp.peer_ip = ip;
  if (resp.peer_ip.empty()) resp.peer_ip = t.attempted_ip;

  // The easy handle must leave the multi handle before it is freed, and the header list must last
  // as long as the easy handle uses it. The multi handle is put back afterwards, ready for another
  // request.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  {
    std::lock_guard<std::mutex> l(mu_);
    impl_->idle.push_back(multi);
  }

  // Errors end with the peer's address, so a hint can tell a fake-IP proxy's range.
  const std::string peer = resp.peer_ip.empty() ? std::string() : " (" + resp.peer_ip + ")";
  base::Error err;
  if (ended_early) {
    // The caller's context is asked first: if it has ended too, its error wins over kHttpTimeout.
    if (ctx.Done())
      err = base::Error::Wrap(ctx.Err().Text() + peer, ctx.Err());
    else
      err = base::Error::Wrap(
          base::Sprintf("%s after %s", kHttpTimeout.Text(), base::DurationString(req.timeout)) + peer, kHttpTimeout);
  } else if (t.sink_err) {
    err = t.sink_err;
  } else if (multi_err) {
    err = multi_err;
  } else if (result != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libcurl's text may already contain the address; it is then not added a second time.
    if (!peer.empty() && text.find(resp.peer_ip) == std::string::npos) text += peer;
    err = base::Error(text);
  }
  // Ends the derived context. Without a time-out rctx is a copy of the caller's context, which is
  // not for this function to cancel.
  if (req.timeout > base::Duration::zero()) rctx.Cancel();
  // Needs a status line, as without one there is no reply to keep. The status is set again here
  // because start may not have run if the failure came before the first body byte.
  if (err && req.keep_partial_body && !req.sink && !t.sink_err && final_status != 0) {
    resp.status = static_cast<int>(final_status);
    resp.body_error = err;
    return resp;
  }
  if (err) return err;
  return resp;
}

}  // namespace tandril
