#pragma once
// One fake on 127.0.0.1 for every outside service, answering badly in a
// named way: a reply too large (announced, or streamed without a length),
// none at all, a trickle, a reply cut short, a connection closed at once.
// Paths given with `answer` are answered well, so a client's first call can
// lead it to the bad one. Nothing it sends is held in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvance::testing {

class BadPeer {
 public:
  enum class Way { too_large, too_large_unannounced, silent, trickle, cut_short, closed };
  static constexpr std::size_t kLargeBytes = std::size_t{200} << 20;

  // `large`: the length of a reply too large.
  explicit BadPeer(Way way, std::size_t large = kLargeBytes);
  ~BadPeer();
  BadPeer(const BadPeer&) = delete;
  BadPeer& operator=(const BadPeer&) = delete;

  // Requests whose path begins with `path` get 200 with `body`.
  void answer(std::string path, std::string body);
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // Requests read whole so far (their bodies included).
  int requests() const { return requests_; }

  static const char* name(Way way);
  static constexpr Way kWays[] = {Way::too_large, Way::too_large_unannounced,
                                  Way::silent,    Way::trickle,
                                  Way::cut_short, Way::closed};
  // A table test's name for each way.
  struct TestName {
    std::string operator()(const ::testing::TestParamInfo<Way>& info) const;
  };

 private:
  void serve(int fd);
  bool send_all(int fd, const std::string& bytes) const;

  Way way_;
  std::size_t large_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::pair<std::string, std::string>> good_;
};

// While one lives, every exchange waits at most 1 s for a connection, for
// bytes or for an answer, and 2 s in all: a table of bad answers stays quick.
struct ShortBounds {
  ShortBounds();
  ~ShortBounds();
  ShortBounds(const ShortBounds&) = delete;
  ShortBounds& operator=(const ShortBounds&) = delete;
};

// One client in the table of bad answers: the service as its failure's
// sentence names it, and a call against the bad peer giving back the text
// of the failure the client reported.
struct PeerCall {
  std::string service;
  std::function<std::string()> call;
};

// What a client that reports its peer's failure by throwing `Error` said,
// for a PeerCall; any other exception fails the test.
template <class Error, class Call>
std::string thrown(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

// Runs every call under `way`: at once for the ways that wait out a bound
// (so the table stays quick), one after another for the others (so memory
// shows each alone). Each must report its service and the way's failure, and
// the process's peak memory must stay well under one whole large reply.
void expect_peer_failures(BadPeer::Way way, const std::vector<PeerCall>& calls);

}  // namespace corvance::testing
