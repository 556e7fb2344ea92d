// The shop server stopped as a service manager stops it (SIGTERM, or
// Ctrl-C's SIGINT): what is in flight is answered, what comes after is
// refused, the exit is clean; a second signal ends it at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class ShopStop : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!IsSkipped()) db::pool::configure(test_database_url());
  }
  void TearDown() override { fs::remove_all(data_); }

  // The server up and answering, with a request in flight: it waits on a
  // lock the test holds on the registers.
  void start_with_a_request_in_flight() {
    server_ = std::make_unique<Process>(std::vector<std::string>{},
                                        data_folder_env(data_.c_str(), test_database_url().c_str()));
    port_ = std::to_string(server_->port_after(kShopPlainHttp));
    httplib::Client c("127.0.0.1", std::stoi(port_));
    ASSERT_TRUE(get_when_up(c, "/api/health")) << server_->out;
    idle_ = std::make_unique<RawConnection>(std::stoi(port_));
    ASSERT_TRUE(idle_->write("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(idle_->read_response().status, 200);
    holder_.emplace();
    holder_->exec("LOCK TABLE registers IN ACCESS EXCLUSIVE MODE");
    in_flight_ = std::make_unique<RawConnection>(std::stoi(port_));
    ASSERT_TRUE(in_flight_->write("GET /api/drawer/registers HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2000 && waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiters(), 1) << server_->out;
  }
  static long long waiters() {
    db::Session s;
    return s
        .exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()")
        .at(0)[0]
        .int64();
  }

  fs::path data_ = fresh_scratch_dir("shop-stop");
  std::string port_;  // the one the server got
  std::unique_ptr<Process> server_;
  std::unique_ptr<RawConnection> idle_, in_flight_;
  std::optional<db::Session> holder_;
};

TEST_F(ShopStop, ASignalLetsTheRequestsInFlightFinishAndExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start_with_a_request_in_flight();
    server_->signal(sig);
    ASSERT_TRUE(server_->wait_for("[server] stopping")) << server_->out;

    // A new request on an open connection: 503, and the connection closes.
    ASSERT_TRUE(idle_->write("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    TestResponse refused = idle_->read_response();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_FALSE(refused.header("Retry-After").empty());
    EXPECT_EQ(idle_->read_response().status, 0);
    // A new connection is refused.
    httplib::Client fresh("127.0.0.1", std::stoi(port_));
    auto r = fresh.Get("/api/health");
    EXPECT_TRUE(!r || r->status == 503);

    // The request in flight is answered once the database lets it go.
    holder_->rollback();
    holder_.reset();
    TestResponse answered = in_flight_->read_response();
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(answered.header("Connection"), "close");
    EXPECT_EQ(server_->exit_code(), 0) << server_->out;
    EXPECT_NE(server_->out.find("[server] stopped"), std::string::npos) << server_->out;
    server_.reset();
  }
}

TEST_F(ShopStop, ASecondSignalEndsItAtOnce) {
  start_with_a_request_in_flight();
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait_for("[server] stopping")) << server_->out;
  server_->signal(SIGTERM);
  // Ended while the request still waits on the lock.
  EXPECT_EQ(server_->exit_code(), 128 + SIGTERM) << server_->out;
  EXPECT_EQ(in_flight_->read_response().status, 0);
}

}  // namespace
}  // namespace corvance::testing
