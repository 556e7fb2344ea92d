// The shop's bodies budget under a flood of heads that hold their places
// without sending their bodies: a device nobody signed in, on open routes,
// and one signed-in clerk. Each waits for the go-ahead (100) and then sends
// nothing, so what it holds is what its head reserved. The server's budget
// is 32 MiB, so that a couple of hundred connections fill it under rules
// that let them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/app.h"
#include "api/transport.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using testing::RawConnection;
using testing::TestResponse;

constexpr const char* kBoundary = "floodBoundary78";
constexpr const char* kFormType = "multipart/form-data; boundary=floodBoundary78";

std::string multipart(const std::string& field, std::size_t bytes) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data.resize(bytes, 'p');
  std::string out;
  for (const std::string& piece : {std::string("--"), std::string(kBoundary),
                                   std::string("\r\nContent-Disposition: form-data; name=\""), field,
                                   std::string("\"; filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\n"), data,
                                   std::string("\r\n--"), std::string(kBoundary), std::string("--\r\n")})
    out.append(piece);
  return out;
}

std::string request(const std::string& path, const std::string& token, const std::string& type,
                    const std::string& body, bool wait_for_go_ahead, std::size_t declared = 0) {
  std::string r = "POST ";
  r.append(path).append(" HTTP/1.1\r\nHost: shop\r\nContent-Type: ").append(type).append("\r\n");
  if (!token.empty()) r.append("Authorization: Bearer ").append(token).append("\r\n");
  if (wait_for_go_ahead) r.append("Expect: 100-continue\r\n");
  r.append("Content-Length: ").append(std::to_string(declared ? declared : body.size())).append("\r\n\r\n");
  if (!wait_for_go_ahead) r.append(body);
  return r;
}

class ShopUnderFlood : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<api::HttpServer>(api::TransportOptions{.max_bodies_in_flight = 32u << 20});
    api::attach(*server_, api::app());
    port_ = server_->bind("127.0.0.1", 0);
    server_->start();
    setting("require_open_drawer", "false");
    setting("require_id_image", "false");
    customer_id_ = customer({.first_name = "Ada", .last_name = "Byron"}).id;
    item_id_ = item({.description = "Camera"}).id;
  }

  // Heads from `from`, `head(bytes)` of each size in turn, each size until
  // one is refused (at most `most` of it): the largest first, then smaller
  // ones into what is left, as a flood fills a budget. Kept open.
  int fill(const std::string& from, const std::vector<std::size_t>& sizes, int most,
           const std::function<std::string(std::size_t)>& head) {
    int held = 0;
    for (std::size_t bytes : sizes)
      for (int i = 0; i < most; ++i) {
        flood_.push_back(std::make_unique<RawConnection>(port_, from));
        if (!flood_.back()->write(head(bytes))) return held;
        const int status = flood_.back()->read_response().status;
        EXPECT_TRUE(status == 100 || status == 503) << status;
        if (status != 100) break;
        ++held;
      }
    return held;
  }

  TestResponse send(const std::string& from, const std::string& raw) {
    RawConnection c(port_, from);
    EXPECT_TRUE(c.write(raw));
    return c.read_response();
  }

  // Another clerk's loan, customer and 1 MB photo, from the counter.
  void staff_writes_go_through(const std::string& token) {
    TestResponse loan = send("127.0.0.1", request("/api/loans", token, "application/json",
                                                  "{\"customer_id\": " + std::to_string(customer_id_) +
                                                      ", \"description\": \"Ring\", \"principal\": 60, "
                                                      "\"tender_type\": \"store_credit\"}",
                                                  false));
    EXPECT_EQ(loan.status, 200) << loan.body;
    TestResponse made = send("127.0.0.1", request("/api/customers", token, "application/json",
                                                  "{\"first_name\": \"Grace\", \"last_name\": \"Hopper\"}", false));
    EXPECT_EQ(made.status, 200) << made.body;
    TestResponse photo = send("127.0.0.1", request(photos_path(), token,
                                                   kFormType,
                                                   multipart("files", 1'000'000), false));
    EXPECT_EQ(photo.status, 200) << photo.body;
  }

  std::string photos_path() const { return "/api/items/" + std::to_string(item_id_) + "/photos"; }

  std::unique_ptr<api::HttpServer> server_;
  int port_ = 0;
  long long customer_id_ = 0, item_id_ = 0;
  std::vector<std::unique_ptr<RawConnection>> flood_;
};

// A device nobody signed in holds open-route heads of 64 KiB (and smaller
// ones into what is left): it fills its address's cap in the strangers'
// pool, and the staff's writes, and a sign-in from another device, go on.
TEST_F(ShopUnderFlood, AStrangerHoldingOpenRoutesKeepsNoStaffWriteOut) {
  const auto clerk = testing::make_signed_in(db::EmployeeRole::associate);
  const int held = fill("127.0.0.2", {65536, 8192, 1024, 128}, 200, [](std::size_t bytes) {
    return request("/api/settings/setup", "", "application/json", "", true, bytes);
  });
  EXPECT_GT(held, 0);
  staff_writes_go_through(clerk.token);
  TestResponse sign_in = send("127.0.0.3", request("/api/employees/authenticate", "", "application/json",
                                                   "{\"pin\": \"" + clerk.pin + "\"}", false));
  EXPECT_EQ(sign_in.status, 200) << sign_in.body;
}

// One clerk holds uploads of 260 KiB (three times that while handled, so
// each counts as small) and smaller ones into what is left: the clerk's
// share fills, and another clerk's loan, customer and photo go on.
TEST_F(ShopUnderFlood, OneClerksUploadsKeepOutNeitherAnotherClerksUploadNorSmallWrites) {
  const auto flooder = testing::make_signed_in(db::EmployeeRole::associate);
  const auto other = testing::make_signed_in(db::EmployeeRole::associate);
  const std::string path = photos_path();
  const std::vector<std::size_t> sizes = {std::size_t(260) << 10, std::size_t(16) << 10, 1024, 128};
  const int held = fill("127.0.0.1", sizes, 42, [&](std::size_t bytes) {
    return request(path, flooder.token, kFormType, "", true, bytes);
  });
  EXPECT_GT(held, 0);
  staff_writes_go_through(other.token);
}

}  // namespace
}  // namespace corvance
