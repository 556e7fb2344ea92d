#pragma once
// One route flooded against a server process of its own: forty requests at
// once, each on a connection of its own, its answers drained as they come
// (the test holds no answer whole), and the server's resident memory read
// from /proc while they are served and 3 s after.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvance::testing::sweep {

inline constexpr std::uint64_t kMiB = 1u << 20;
inline constexpr int kAtOnce = 40;
// Each flood's peak above the quiet server, and where it must be again 3 s
// after.
inline constexpr std::uint64_t kPeakBound = 400 * kMiB;
inline constexpr std::uint64_t kBackBound = 60 * kMiB;
// Past this above the quiet server, the flood ends the server.
inline constexpr std::uint64_t kGuardBytes = 1536 * kMiB;

// One answer, its body counted and its first bytes kept.
struct Answer {
  int status = 0;  // 0: the connection ended before an answer
  bool retry_after = false;
  std::uint64_t body_bytes = 0;
  std::string start;  // the first bytes of the body
};

// Sends `request` (a whole HTTP/1.1 request that closes its connection) to
// 127.0.0.1:`port` and reads the answer to its end.
Answer send_one(int port, const std::string& request);

struct Figures {
  std::uint64_t before = 0, peak = 0, after = 0;  // resident bytes
  std::map<int, int> statuses;
  std::map<int, std::string> sample;  // the start of one answer of each status
  std::string odd;  // the first answer that is neither done, refused nor busy
  bool guard_ended = false;  // the server passed kGuardBytes and was ended
};

// A flood's memory ("before N MiB, peak +N MiB, after +N MiB") and its
// answers' statuses (" 200x38 503x2", with what a refusal other than 503
// said, so a flood that never reached the handler's work shows for what it
// is).
std::string memory_of(const Figures& f);
std::string statuses_of(const Figures& f);

// For a run by hand: CORVANCE_SWEEP_ROWS, when set, floods only the rows
// whose "METHOD path" holds it (the table checks still run whole), and
// CORVANCE_SWEEP_ANSWERS=1 shows the start of an answer of every status.
bool row_chosen(const std::string& key);

// `requests` all at once, the server `pid`'s memory read around them.
Figures flood(pid_t pid, int port, const std::vector<const std::string*>& requests);

// A request with `body` of `type` (none when `type` is empty) on a
// connection that closes after it; `token` empty: no Authorization.
std::string request(const std::string& method, const std::string& target, const std::string& type,
                    const std::string& body, const std::string& token,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

// A list of empty texts, ["","",...], of `bytes` bytes at most.
std::string empty_texts(std::size_t bytes);

// A multipart body (boundary kFormBoundary) of text parts and one file.
inline constexpr const char* kFormBoundary = "sweepBoundary86";
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_field, const std::string& file_type, const std::string& file);

// `n` bytes of noise, the same for the same seed.
std::string noise(std::size_t n, unsigned seed);

std::string mib(std::uint64_t bytes);
// "12 s": how long a flood took, for the sweep's lines.
std::string seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace corvance::testing::sweep
