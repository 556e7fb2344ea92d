#pragma once
// Rounds of requests at once against the server child, with the figures
// every memory test of this folder holds them to: each round's peak within
// 400 MiB of the quiet server, 3 s after it within 60 MiB of where the
// round began, and every answer a success, a refusal of the request
// itself, or busy with Retry-After.
#include <cstdint>
#include <string>
#include <vector>

#include "upload_memory/server_child.h"

namespace corvance::testing {

class MemoryFlood : public UploadFlood {
 protected:
  // The server's resident memory once it has been quiet for 3 s.
  std::uint64_t quiet_rss();
  // kRounds rounds of `flood` at once; the answers served (200) in all.
  int run_rounds(const std::vector<const std::string*>& flood, std::uint64_t idle,
                 const std::string& tag);
};

// A request with a body of `type` (none when `body` is empty), on a
// connection that closes after it.
std::string post_request(const std::string& path, const std::string& type, const std::string& body,
                         const std::string& token);

}  // namespace corvance::testing
