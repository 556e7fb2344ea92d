#include "integrations/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace corvance::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  bool too_large = false;
  const std::function<bool(std::string_view)>* stream = nullptr;
  CURL* curl = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->stream && *sink->stream) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return size * n;
    return (*sink->stream)(std::string_view(data, size * n)) ? size * n : 0;
  }
  if (sink->limit && sink->body->size() + size * n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl end the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

std::string kind_of(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "name resolution failure";
    case CURLE_COULDNT_CONNECT: return "connect failure";
    case CURLE_OPERATION_TIMEDOUT: return connected ? "read timeout" : "connect timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return "TLS failure";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "unsupported scheme";
    case CURLE_SEND_ERROR: return "write failure";
    case CURLE_RECV_ERROR: return "read failure";
    default: return "broken reply";
  }
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name, value);
  }
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Easy handles kept between keep-alive exchanges, each with the open
// connections of its own cache; one thread at a time uses a handle (libcurl
// doesn't support one connection cache shared by threads at once).
class KeptHandles {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    ++holders_;
  }
  void release() {
    std::vector<std::unique_ptr<CURL, CurlFree>> closing;
    {
      std::lock_guard lock(mutex_);
      if (--holders_ == 0) closing.swap(idle_);
    }
  }
  std::unique_ptr<CURL, CurlFree> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<CURL, CurlFree> c = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(c.get());  // options go; open connections stay
        return c;
      }
    }
    return std::unique_ptr<CURL, CurlFree>(curl_easy_init());
  }
  void give_back(std::unique_ptr<CURL, CurlFree> c) {
    std::lock_guard lock(mutex_);
    if (holders_ > 0 && idle_.size() < kMost) idle_.push_back(std::move(c));
    // Otherwise `c` goes out of scope here, closing its connections.
  }

 private:
  static constexpr std::size_t kMost = 4;
  std::mutex mutex_;
  int holders_ = 0;
  std::vector<std::unique_ptr<CURL, CurlFree>> idle_;
};

KeptHandles& kept_handles() {
  static KeptHandles* kept = new KeptHandles;  // never destroyed: no order at exit
  return *kept;
}
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

KeepAlive::KeepAlive() { kept_handles().hold(); }
KeepAlive::~KeepAlive() { kept_handles().release(); }

Response send(const Request& req) {
  global_init();
  Response out;
  std::unique_ptr<CURL, CurlFree> curl(req.keep_alive ? kept_handles().take()
                                                      : std::unique_ptr<CURL, CurlFree>(curl_easy_init()));
  // The handle goes back for the next keep-alive exchange, whatever this
  // one's outcome: libcurl closes a connection it can't use again.
  struct GiveBack {
    const Request& req;
    std::unique_ptr<CURL, CurlFree>& curl;
    ~GiveBack() {
      if (req.keep_alive && curl) kept_handles().give_back(std::move(curl));
    }
  } give_back{req, curl};
  if (!curl) {
    out.error = "HTTP client could not be initialised";
    return out;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeout_ms = static_cast<long>(req.timeout_seconds * 1000);
  if (timeout_ms < 1) timeout_ms = 1;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.connect_timeout_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_seconds * 1000));
    // A transfer that stalls for the timeout ends it; the whole exchange is
    // bounded only when the caller gives a deadline.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    if (req.deadline_seconds > 0)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(req.deadline_seconds * 1000)));
  } else {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  }
  switch (req.tls) {
    case Request::Tls::standard: break;
    case Request::Tls::none:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case Request::Tls::pinned_ca: {
      curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    }
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&out.body, req.max_response_bytes, false, &req.body_sink, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistFree> headers;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  if (!req.aws_sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_password.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
  } else if (!req.basic_user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_password.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Connected: a connection was made for this exchange, or one kept open
    // was taken (then no connect time is counted, but the request went out).
    curl_off_t connected_at = 0, sending_at = 0;
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_at);
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sending_at);
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    out.error_kind =
        sink.too_large ? "reply too large" : kind_of(rc, connected_at > 0 || sending_at > 0 || sent > 0);
    out.body.clear();
    out.headers.clear();
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.ok = true;
  out.status = static_cast<int>(status);
  return out;
}

}  // namespace corvance::http
