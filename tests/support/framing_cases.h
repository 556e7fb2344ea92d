#pragma once
// Requests whose body length a proxy in front might read another way (RFC
// 9112 6.3), for a test of any listener: each must be refused and its
// connection closed, so that the body behind it is never read as a request.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace corvance::testing {

// A Transfer-Encoding that does not end in chunked, or one beside a
// Content-Length.
struct FramingCase {
  const char* name;
  std::string head;  // the fields after the request line
  int status;
};
inline const std::vector<FramingCase>& framing_cases() {
  static const std::vector<FramingCase> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked then gzip in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 40\r\n", 400},
      {"a length with chunked", "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  return cases;
}

// Each case is answered with its status and the connection closed; the
// request sent as its body is never answered.
inline void expect_framing_refused(const std::function<std::unique_ptr<RawConnection>()>& connect,
                                   const std::string& post_path) {
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    auto conn = connect();
    const std::string smuggled = std::string("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn->write("POST " + post_path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.head +
                            "\r\n" + smuggled));
    TestResponse r = conn->read_response();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(conn->read_response().status, 0) << "the body was answered as a request";
  }
}

}  // namespace corvance::testing
