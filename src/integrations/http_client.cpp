#include "integrations/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace corvance::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers past this, in all, end the exchange like a body past its cap.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;

// Redirects followed, at most, where a request follows them at all.
constexpr long kMaxRedirects = 5;

struct Exchange {
  std::string* body;
  std::size_t limit;
  std::size_t received = 0;  // body bytes, kept or not
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool answered = false;  // a byte of the reply came
  bool no_answer = false;
  double reply_wait = 0;
  std::chrono::steady_clock::time_point sent_at{};
  const std::function<bool(std::string_view)>* stream = nullptr;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  CURL* curl = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* out) {
  auto* ex = static_cast<Exchange*>(out);
  ex->answered = true;
  if (ex->received + size * n > ex->limit) {
    ex->too_large = true;
    return 0;  // makes libcurl end the transfer
  }
  ex->received += size * n;
  if (ex->stream && *ex->stream) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return size * n;
    return (*ex->stream)(std::string_view(data, size * n)) ? size * n : 0;
  }
  ex->body->append(data, size * n);
  return size * n;
}

// Ends the exchange when the whole request went out and the reply has not
// begun within the wait allowed for it.
int on_progress(void* out, curl_off_t, curl_off_t, curl_off_t up_total, curl_off_t up_now) {
  auto* ex = static_cast<Exchange*>(out);
  if (ex->reply_wait <= 0 || ex->answered) return 0;
  if (up_total <= 0 || up_now < up_total) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (ex->sent_at == std::chrono::steady_clock::time_point{}) ex->sent_at = now;
  if (std::chrono::duration<double>(now - ex->sent_at).count() < ex->reply_wait) return 0;
  ex->no_answer = true;
  return 1;
}

// A body written from its source as libcurl asks for it, one piece held.
struct Outgoing {
  const PieceSource* source = nullptr;
  NextPiece next;
  std::string piece;
  std::size_t at = 0;  // in `piece`
  std::uint64_t sent = 0;
  bool ended = false;
  bool failed = false;
  std::exception_ptr thrown;
};

size_t on_read(char* data, size_t size, size_t n, void* in) {
  auto* o = static_cast<Outgoing*>(in);
  const std::size_t room = size * n;
  std::size_t given = 0;
  try {
    while (given < room && !o->ended) {
      if (o->at == o->piece.size()) {
        if (!o->next) o->next = o->source->open();
        o->piece.clear();
        o->at = 0;
        if (!o->next || !o->next(o->piece)) {
          o->failed = true;
          return CURL_READFUNC_ABORT;
        }
        if (o->piece.empty()) {
          o->ended = true;
          break;
        }
      }
      const std::size_t k = std::min(room - given, o->piece.size() - o->at);
      std::memcpy(data + given, o->piece.data() + o->at, k);
      o->at += k;
      given += k;
    }
  } catch (...) {
    o->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  o->sent += given;
  // Not the length the head announced: the peer must never take it whole.
  if (o->sent > o->source->bytes || (o->ended && o->sent != o->source->bytes)) {
    o->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return given;
}

// Sent again from its start (a redirect, a connection closed before the
// reply began): read from the start anew.
int on_seek(void* in, curl_off_t offset, int origin) {
  auto* o = static_cast<Outgoing*>(in);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  o->next = nullptr;
  o->piece.clear();
  o->at = 0;
  o->sent = 0;
  o->ended = false;
  return CURL_SEEKFUNC_OK;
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
    case CURLE_UNSUPPORTED_PROTOCOL: return "unsupported scheme";
    // Not a scheme's fault: a blank or a line break in the address, most
    // often from a value put into it ("malformed address", beside the kinds
    // the header lists).
    case CURLE_URL_MALFORMAT: return "malformed address";
    case CURLE_SEND_ERROR: return "write failure";
    case CURLE_RECV_ERROR: return "read failure";
    case CURLE_FILESIZE_EXCEEDED: return "reply too large";
    case CURLE_PARTIAL_FILE: return "cut short";
    case CURLE_GOT_NOTHING: return "closed";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    default: return "broken reply";
  }
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  auto* ex = static_cast<Exchange*>(out);
  ex->answered = true;
  ex->header_bytes += size * n;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->too_large = true;
    return 0;
  }
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    ex->headers->emplace_back(name, value);
  }
  return size * n;
}

std::atomic<double> g_test_stall{0}, g_test_deadline{0};

double at_most(double own, double most) { return most > 0 && (own <= 0 || own > most) ? most : own; }

Limits in_force(Limits l) {
  const double stall = g_test_stall.load(), deadline = g_test_deadline.load();
  l.connect_seconds = at_most(l.connect_seconds, stall);
  l.stall_seconds = at_most(l.stall_seconds, stall);
  l.reply_wait_seconds = l.reply_wait_seconds > 0 ? at_most(l.reply_wait_seconds, stall) : 0;
  l.deadline_seconds = at_most(l.deadline_seconds, deadline);
  return l;
}

long millis(double seconds) { return std::max(1L, static_cast<long>(std::llround(seconds * 1000))); }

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

Limits api_call(double timeout_seconds, std::size_t max_reply_bytes) {
  return {.max_reply_bytes = max_reply_bytes,
          .connect_seconds = std::min(10.0, timeout_seconds),
          .stall_seconds = timeout_seconds,
          .deadline_seconds = timeout_seconds,
          .hold_reply = true};
}

std::uint64_t reply_holds(std::size_t max_reply_bytes) { return 44 * std::uint64_t{max_reply_bytes}; }

namespace {
thread_local HoldReplies* t_holds = nullptr;
}

HoldReplies::HoldReplies(std::function<void(std::uint64_t)> hold) : outer_(t_holds), hold_(std::move(hold)) {
  t_holds = this;
}
HoldReplies::~HoldReplies() { t_holds = outer_; }

void hold_for_reply(std::size_t max_reply_bytes) {
  HoldReplies* h = t_holds;
  if (!h || !h->hold_) return;
  const std::uint64_t need = reply_holds(max_reply_bytes);
  if (need <= h->held_) return;
  h->hold_(need - h->held_);
  h->held_ = need;
}

Limits small_record() {
  return {.max_reply_bytes = 1u << 20, .connect_seconds = 10, .stall_seconds = 15, .deadline_seconds = 30};
}

Limits upload(std::size_t body_bytes) {
  // 256 KiB/s is a slow office line; below it a large file would not finish
  // in a working day anyway.
  constexpr double kFloorRate = 256.0 * 1024;
  return {.max_reply_bytes = 1u << 20,
          .connect_seconds = 15,
          .stall_seconds = 60,
          .deadline_seconds = 120 + static_cast<double>(body_bytes) / kFloorRate,
          .reply_wait_seconds = 30};
}

Limits download(std::size_t max_bytes) {
  return {.max_reply_bytes = max_bytes,
          .connect_seconds = 15,
          .stall_seconds = 60,
          .min_bytes_per_second = 1024,
          .deadline_seconds = 900};
}

void bound_times_for_tests(double stall_seconds, double deadline_seconds) {
  g_test_stall = stall_seconds;
  g_test_deadline = deadline_seconds;
}

KeepAlive::KeepAlive() { kept_handles().hold(); }
KeepAlive::~KeepAlive() { kept_handles().release(); }

Response send(const Request& req) {
  // Before anything is taken or sent: a refusal leaves the peer untouched.
  if (req.limits.hold_reply && !req.body_sink) hold_for_reply(req.limits.max_reply_bytes);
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
  const Limits lim = in_force(req.limits);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(lim.connect_seconds));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, lim.min_bytes_per_second));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(lim.stall_seconds)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(lim.deadline_seconds));
  // An announced length past the cap ends the exchange before any of it
  // (a HEAD reply announces the length of a body it never sends).
  if (req.method != "HEAD")
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.max_reply_bytes));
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
  // A release host sends one or two hops to its storage; a loop would be
  // followed for as long as the deadline lets it.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  Exchange ex{&out.body, lim.max_reply_bytes};
  ex.reply_wait = lim.reply_wait_seconds;
  ex.stream = &req.body_sink;
  ex.headers = &out.headers;
  ex.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (ex.reply_wait > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  Outgoing outgoing;
  outgoing.source = &req.body_source;
  if (req.body_source.open) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &outgoing);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &outgoing);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_source.bytes));
  } else if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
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
  if (outgoing.thrown) std::rethrow_exception(outgoing.thrown);
  if (rc != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Connected: a connection was made for this exchange, or one kept open
    // was taken (then no connect time is counted, but the request went out).
    curl_off_t connected_at = 0, sending_at = 0;
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_at);
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sending_at);
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    out.error_kind = ex.too_large        ? "reply too large"
                     : ex.no_answer       ? "no answer"
                     : outgoing.failed    ? "body unavailable"
                                          : kind_of(rc, connected_at > 0 || sending_at > 0 || sent > 0);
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

std::string failure_sentence(std::string_view service, const Response& res) {
  const std::string s(service);
  const std::string& k = res.error_kind;
  if (k == "reply too large") return s + " sent a reply too large to read";
  if (k == "read timeout" || k == "no answer") return s + " didn't answer in time";
  if (k == "connect timeout" || k == "connect failure" || k == "name resolution failure")
    return s + " couldn't be reached";
  if (k == "TLS failure") return s + " couldn't be reached over a trusted secure connection";
  if (k == "cut short") return s + " cut its reply short";
  if (k == "closed") return s + " closed the connection without answering";
  if (k == "too many redirects") return s + " redirected too many times";
  if (k == "write failure") return "The connection to " + s + " broke while the request was sent";
  if (k == "unsupported scheme") return s + "'s address is not an http or https address";
  if (k == "malformed address") return "The address of the request to " + s + " is malformed";
  if (k == "body unavailable")
    return "The request to " + s + " was not sent whole: what it carries could not be read as it went";
  return s + " sent a reply that couldn't be read";
}

}  // namespace corvance::http
