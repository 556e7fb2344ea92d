// A request body written as it is sent: the peer sees the very bytes a
// whole body gives, a body that can't be read whole never reaches it whole,
// and one sent again (a redirect) is read again from its start.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "integrations/http_client.h"
#include "integrations/pieced_body.h"

namespace corvance::testing {
namespace {

// A peer on loopback that keeps each request's bytes as they came (its
// head and what of its body arrived before the connection ended or its
// length was in) and gives the requests the answers in turn, the last
// one again and again.
class RawPeer {
 public:
  explicit RawPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The requests once `n` have ended (5 s at most).
  std::vector<std::string> requests(std::size_t n) const {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t n = 0; !stopping_; ++n) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval wait{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string got;
      char buf[1 << 16];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        got.append(buf, static_cast<std::size_t>(k));
        const auto head_end = got.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          const auto at = got.find("Content-Length: ");
          const std::size_t length = at < head_end ? std::stoull(got.substr(at + 16)) : 0;
          want = head_end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      ended_.notify_all();
      if (want != std::string::npos && got.size() >= want) {
        const std::string& a = answers_[std::min(n, answers_.size() - 1)];
        ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  std::vector<std::string> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<std::string> requests_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// `bytes` read in pieces of the sizes given in turn (the last again and
// again): pieces of one or two bytes carry their base64 over to the next.
http::PieceSource pieces_of(const std::string& bytes, std::vector<std::size_t> sizes) {
  return {.bytes = bytes.size(), .open = [&bytes, sizes]() -> http::NextPiece {
            auto at = std::make_shared<std::size_t>(0);
            auto turn = std::make_shared<std::size_t>(0);
            return [&bytes, sizes, at, turn](std::string& out) {
              const std::size_t n = sizes[std::min((*turn)++, sizes.size() - 1)];
              out.assign(bytes, std::min(*at, bytes.size()), n);
              *at += out.size();
              return true;
            };
          }};
}

std::string noise(std::size_t n) {
  std::string out(n, '\0');
  unsigned v = 12345;
  for (char& c : out) c = static_cast<char>((v = v * 1103515245 + 12345) >> 16);
  return out;
}

http::Request post_to(const std::string& url) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-Key", "k"}};
  return req;
}

TEST(HttpBody, AStreamedBodyGoesOutAsTheSameBytesAsAWholeOne) {
  const std::string photo = noise((3u << 20) + 1), scan = noise(2);
  http::PiecedBody body;
  body.text(R"({"images":[")");
  body.base64(pieces_of(photo, {1, 2, 5, 384 * 1024 + 1}));
  body.text(R"(",")");
  body.base64(pieces_of(scan, {1}));
  body.text(R"("]})");
  const std::string whole = R"({"images":[")" + security::base64_encode(photo) + R"(",")" +
                            security::base64_encode(scan) + R"("]})";
  ASSERT_EQ(body.bytes(), whole.size());
  ASSERT_EQ(body.whole(), whole);

  RawPeer peer({kOk});
  http::Request as_text = post_to(peer.url("/v1/messages"));
  as_text.body = whole;
  http::Request in_pieces = post_to(peer.url("/v1/messages"));
  in_pieces.body_source = body.source();
  for (const http::Request* r : {&as_text, &in_pieces}) {
    const http::Response res = http::send(*r);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.body, "ok");
  }
  const auto seen = peer.requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == seen[1]) << "the head or the body differ";
  EXPECT_EQ(seen[1].substr(seen[1].size() - whole.size()), whole);
}

// A part that fails, comes short or runs long ends the exchange before the
// peer has the whole body; an exception of its reader comes back out of
// send().
TEST(HttpBody, ABodyThatCannotBeReadWholeIsNeverTakenWhole) {
  const std::string photo = noise(1u << 20);
  struct Case {
    const char* name;
    std::uint64_t declared;
    int fail_at;  // the call that fails, or -1
    bool throws = false;
  } cases[] = {{"fails midway", photo.size(), 2},
               {"comes short", photo.size() + 1, -1},
               {"runs long", photo.size() - 1, -1},
               {"throws", photo.size(), 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::PiecedBody body;
    body.text("[\"");
    body.base64({.bytes = c.declared, .open = [&photo, c]() -> http::NextPiece {
                   auto at = std::make_shared<std::size_t>(0);
                   auto calls = std::make_shared<int>(0);
                   return [&photo, c, at, calls](std::string& out) {
                     if ((*calls)++ == c.fail_at) {
                       if (c.throws) throw std::runtime_error("the database is away");
                       return false;
                     }
                     out.assign(photo, std::min(*at, photo.size()), 256 * 1024);
                     *at += out.size();
                     return true;
                   };
                 }});
    body.text("\"]");
    RawPeer peer({kOk});
    http::Request req = post_to(peer.url("/up"));
    req.body_source = body.source();
    if (c.throws) {
      EXPECT_THROW(http::send(req), std::runtime_error);
    } else {
      const http::Response res = http::send(req);
      EXPECT_FALSE(res.ok);
      EXPECT_EQ(res.error_kind, "body unavailable");
      EXPECT_EQ(http::failure_sentence("Anthropic", res),
                "The request to Anthropic was not sent whole: what it carries could not be read as it went");
    }
    const auto seen = peer.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    const std::size_t head = seen[0].find("\r\n\r\n") + 4;
    EXPECT_NE(seen[0].find("Content-Length: " + std::to_string(body.bytes()) + "\r\n"), std::string::npos);
    EXPECT_LT(seen[0].size() - head, body.bytes());
  }
}

TEST(HttpBody, ABodySentAgainIsReadAgainFromItsStart) {
  const std::string photo = noise(700 * 1024);
  http::PiecedBody body;
  body.text("[\"");
  body.base64(pieces_of(photo, {300 * 1024}));
  body.text("\"]");
  RawPeer peer({"HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                kOk});
  http::Request req = post_to(peer.url("/first"));
  req.follow_redirects = true;
  req.body_source = body.source();
  const http::Response res = http::send(req);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 200);
  const auto seen = peer.requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rfind("POST /again ", 0), 0u);
  const std::string whole = "[\"" + security::base64_encode(photo) + "\"]";
  for (const auto& r : seen) EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), whole);
}

}  // namespace
}  // namespace corvance::testing
