/*
 * Runs a loopback server that reads one request per connection and then misbehaves in a chosen
 * way, along with the check that clients report it properly. An acceptor thread hands each
 * connection to a thread of its own, where the request is read whole and answered from the
 * prepared bodies or by the way's bad reply. The waiting and sending loops watch one stop flag, so
 * destruction can join the threads. A mutex guards the prepared answers and the growing list of
 * connection threads.
 */
#include "support/bad_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "integrations/http_client.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

namespace corvance::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits up to 100 ms for `fd` to be readable.
bool readable(int fd) {
  // A poll error counts as not readable, so callers loop and look at the stop flag again.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

// The process's peak resident memory in KiB, after `reset` from now on.
long peak_kib(bool reset = false) {
  // Writing 5 sets the kernel's high-water mark back to the present resident size. The temporary
  // stream closes at the end of the statement, so the reset lands before the status is read.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Named {
  BadPeer::Way way;
  const char* name;
  const char* failure;  // what a client's sentence says of it
};
// Every way needs a row here, because the lookup dereferences its result unchecked.
constexpr Named kNamed[] = {
    {BadPeer::Way::too_large, "too large", "sent a reply too large to read"},
    {BadPeer::Way::too_large_unannounced, "too large, no length", "sent a reply too large to read"},
    {BadPeer::Way::silent, "never answers", "didn't answer in time"},
    {BadPeer::Way::trickle, "trickles", "didn't answer in time"},
    {BadPeer::Way::cut_short, "cut short", "cut its reply short"},
    {BadPeer::Way::closed, "closed at once", "closed the connection without answering"},
};
const Named& named(BadPeer::Way way) {
  return *std::find_if(std::begin(kNamed), std::end(kNamed),
                       [way](const Named& n) { return n.way == way; });
}

}  // namespace

ShortBounds::ShortBounds() { http::bound_times_for_tests(1, 2); }
ShortBounds::~ShortBounds() { http::bound_times_for_tests(0, 0); }

void expect_peer_failures(BadPeer::Way way, const std::vector<PeerCall>& calls) {
  const bool waits = way == BadPeer::Way::silent || way == BadPeer::Way::trickle;
  const long before = peak_kib(true);
  std::vector<std::string> reports;
  if (waits) {
    std::vector<std::future<std::string>> running;
    // Without the async policy the calls could be deferred and run one by one inside get().
    for (const auto& c : calls) running.push_back(std::async(std::launch::async, c.call));
    // Collected in the order started, so reports[i] belongs to calls[i] whichever finishes first.
    for (auto& r : running) reports.push_back(r.get());
  } else {
    for (const auto& c : calls) reports.push_back(c.call());
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_NE(reports[i].find(calls[i].service), std::string::npos)
        << BadPeer::name(way) << ": " << reports[i];
    EXPECT_NE(reports[i].find(named(way).failure), std::string::npos)
        << BadPeer::name(way) << ": " << reports[i];
  }
  // A reply held whole would take some 200 MB; a capped one a few.
  EXPECT_LT(peak_kib() - before, 64 * 1024) << BadPeer::name(way);
}

const char* BadPeer::name(Way way) { return named(way).name; }

std::string BadPeer::TestName::operator()(const ::testing::TestParamInfo<Way>& info) const {
  std::string n = name(info.param);
  // Test names may hold only letters, digits and underscores: "too large, no length" becomes
  // "too_large__no_length".
  for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

BadPeer::BadPeer(Way way, std::size_t large) : way_(way), large_(large) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("the bad peer could not listen");
  port_ = ntohs(a.sin_port);
  // Started last, once the port is known and all the members the thread uses exist.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      // The 100 ms wait bounds how long a stop goes unnoticed; a bare accept could block the join
      // forever.
      if (!readable(listener_)) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // With these one-second limits a blocked send or receive returns, and its loop can see the
      // stop flag.
      timeval t{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      std::lock_guard g(mu_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  });
}

BadPeer::~BadPeer() {
  stopping_ = true;
  // The acceptor goes first: after it no thread is added, so the list can be walked without the
  // lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

void BadPeer::answer(std::string path, std::string body) {
  std::lock_guard g(mu_);
  // Prefixes are tried in the order added and the first match wins, so a longer one must come
  // before its shorter form.
  good_.emplace_back(std::move(path), std::move(body));
}

std::string BadPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool BadPeer::send_all(int fd, const std::string& bytes) const {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stopping_) {
    // MSG_NOSIGNAL turns a client's hang-up into an error return instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return sent == bytes.size();
}

void BadPeer::serve(int fd) {
  // The whole request, its body included: a peer that takes an upload and
  // then says nothing must have taken it.
  std::string head;
  std::size_t body_left = 0;
  bool have_head = false;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  char buf[64 * 1024];
  while (!stopping_ && Clock::now() < give_up) {
    if (have_head && body_left == 0) break;
    if (!readable(fd)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (have_head) {
      // The min keeps the unsigned count from wrapping when more bytes arrive than were announced.
      body_left -= std::min(body_left, static_cast<std::size_t>(n));
      continue;
    }
    head.append(buf, static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    have_head = true;
    const std::string low = lower(head.substr(0, end));
    // The leading line break ties the match to the start of a field; the pattern is 17 characters
    // long. Without the field the body counts as empty.
    if (auto at = low.find("\r\ncontent-length:"); at != std::string::npos)
      body_left = std::stoull(low.substr(at + 17));
    // Body bytes may arrive with the head: 354 bytes read with the blank line at 100 hold 250 of
    // the body, so 1000 announced leaves 750.
    body_left -= std::min(body_left, head.size() - end - 4);
    head.resize(end);
  }
  if (!have_head || body_left) return;
  ++requests_;

  const auto sp = head.find(' ');
  // For "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, giving the five characters "/v1/x". A
  // query string stays in the path.
  const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  {
    // Held through the send, since the body is a reference into the list.
    std::lock_guard g(mu_);
    for (const auto& [prefix, body] : good_) {
      if (path.rfind(prefix, 0) != 0) continue;
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
               "close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
  }
  // One piece is sent over and over, so a 200 MiB reply takes 3200 sends of the same 64 KiB.
  const std::string piece(64 * 1024, ' ');
  switch (way_) {
    case Way::too_large:
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(large_) + "\r\n\r\n"))
        return;
      for (std::size_t sent = 0; sent < large_ && send_all(fd, piece);) sent += piece.size();
      return;
    case Way::too_large_unannounced: {
      if (!send_all(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n"))
        return;
      // 10000 is hexadecimal for 65536, the piece's size; the two must change together.
      const std::string chunk = "10000\r\n" + piece + "\r\n";
      for (std::size_t sent = 0; sent < large_ && send_all(fd, chunk);) sent += piece.size();
      send_all(fd, "0\r\n\r\n");
      return;
    }
    case Way::silent:
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    case Way::trickle:
      // Some 80 bytes a second: never a stall, never a finished reply (the
      // length announced is within every client's cap, the picture
      // service's 64 KiB the least).
      if (!send_all(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    "60000\r\n\r\n"))
        return;
      // At this pace the 60000 bytes would take about 750 seconds.
      while (!stopping_ && send_all(fd, "        "))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    // Ten of the 1000 announced bytes go out before the connection closes.
    case Way::cut_short:
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "1000\r\n\r\n{\"price\": ");
      return;
    case Way::closed:
      return;
  }
}

}  // namespace corvance::testing
