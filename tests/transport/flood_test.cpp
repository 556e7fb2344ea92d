// The shop's bodies budget under a flood of heads that hold their places
// without sending their bodies (or trickling them): a device nobody signed
// in, on open routes, one signed-in clerk, four clerks at once. Each waits
// for the go-ahead (100) and then sends nothing or little, so what it
// holds is what has arrived and the buffer it is read into. The server's
// budget is 32 MiB, so that a couple of hundred connections fill it under
// rules that let them, or the default where the sizes need it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/routers/items.h"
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
    serve({.max_bodies_in_flight = 32u << 20});
    setting("require_open_drawer", "false");
    setting("require_id_image", "false");
    customer_id_ = customer({.first_name = "Ada", .last_name = "Byron"}).id;
    item_id_ = item({.description = "Camera"}).id;
  }

  // A server of its own in place of the one before.
  void serve(api::TransportOptions options) {
    server_.reset();
    server_ = std::make_unique<api::HttpServer>(options);
    api::attach(*server_, api::app());
    port_ = server_->bind("127.0.0.1", 0);
    server_->start();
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
  // `n` 1 MB photos of `token`'s, one after another: how many were taken.
  int photos_taken(const std::string& token, int n) {
    int taken = 0;
    for (int i = 0; i < n; ++i) {
      TestResponse r = send("127.0.0.1", request(photos_path(), token, kFormType, multipart("files", 1'000'000), false));
      if (r.status == 200) ++taken;
      else ADD_FAILURE() << i << ": " << r.status << " " << r.body;
    }
    return taken;
  }

  std::unique_ptr<api::HttpServer> server_;
  int port_ = 0;
  long long customer_id_ = 0, item_id_ = 0;
  std::vector<std::unique_ptr<RawConnection>> flood_;
};

// A device nobody signed in holds open-route heads of 8 KiB (and smaller
// ones into what is left): it fills its address's cap in the strangers'
// room, and the staff's writes, and a sign-in from another device, go on.
// (At this budget an address's cap, 448 KiB, is below what an open route's
// largest body holds parsed: a head of 64 KiB is refused from the head.)
TEST_F(ShopUnderFlood, AStrangerHoldingOpenRoutesKeepsNoStaffWriteOut) {
  const auto clerk = testing::make_signed_in(db::EmployeeRole::associate);
  const int held = fill("127.0.0.2", {8192, 1024, 128}, 200, [](std::size_t bytes) {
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

// One clerk's photo head past the route's cap is refused at once; heads of
// the clerk's at the cap, their bodies trickling at 17 KiB a second to
// disk, hold their read buffers, so another clerk's 1 MB photos go through
// one after another, and so does one of the first clerk's own.
// The default budget, where a person's part of the large room is 45.5 MiB.
TEST_F(ShopUnderFlood, OneClerksSlowLargeHeadsKeepOutNoOtherClerksPhotos) {
  serve({});
  const auto slow = testing::make_signed_in(db::EmployeeRole::associate);
  const auto other = testing::make_signed_in(db::EmployeeRole::associate);
  TestResponse huge = send("127.0.0.1", request(photos_path(), slow.token, kFormType, "", true,
                                                api::routers::items::MAX_PHOTO_UPLOAD_BYTES + 1));
  EXPECT_EQ(huge.status, 413) << huge.body;
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 3; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(port_, "127.0.0.1"));
    ASSERT_TRUE(trickling.back()->write(
        request(photos_path(), slow.token, kFormType, "", true, api::routers::items::MAX_PHOTO_UPLOAD_BYTES)));
    ASSERT_EQ(trickling.back()->read_response().status, 100) << i;
  }
  std::atomic<bool> done{false};
  // 17 KiB a second each, for 40 s at most.
  std::thread trickle([&] {
    for (int t = 0; t < 400 && !done.load(); ++t) {
      for (auto& c : trickling) c->write(std::string(17 * 1024 / 10, 'p'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int taken = photos_taken(other.token, 30);
  const int own = photos_taken(slow.token, 1);
  done.store(true);
  trickle.join();
  EXPECT_EQ(taken, 30);
  EXPECT_EQ(own, 1);
}

// Four clerks each hold 70 silent heads of customer writes declaring 26,000
// bytes (just under the small line with what parsing them holds): they
// keep to the small room, each within a fifth of it, and a fifth clerk's 1
// MB photos all go through, as do everyone's loans and customer writes.
// The heads' grace outlasts the test, so that none is cut meanwhile.
TEST_F(ShopUnderFlood, FourClerksSmallHeadsKeepOutNoFifthClerksPhotos) {
  serve({.body_grace = std::chrono::seconds(60)});
  std::vector<testing::SignedIn> clerks;
  for (int i = 0; i < 5; ++i) clerks.push_back(testing::make_signed_in(db::EmployeeRole::associate));
  for (int c = 0; c < 4; ++c) {
    const int held = fill("127.0.0.1", {26'000}, 70, [&](std::size_t bytes) {
      return request("/api/customers", clerks[c].token, "application/json", "", true, bytes);
    });
    EXPECT_EQ(held, 70) << c;
  }
  EXPECT_EQ(photos_taken(clerks[4].token, 30), 30);
  for (const auto& clerk : clerks) staff_writes_go_through(clerk.token);
}

}  // namespace
}  // namespace corvance
