// A new install whose first ID image is stored in its first second, long
// before the start-up stamp of the recovery key's check value: the image's
// sealing records the value, so the recovery status vouches for the key at
// once, and a start under another key says that key doesn't match (the
// image answers 409), never that the data is from before check values.
// Run as the real server, as an owner would set a new shop up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FirstImage : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::pool::configure(test_database_url());
    db::Session s;
    s.exec("DELETE FROM customer_documents");
    s.exec("DELETE FROM settings WHERE key = 'doc_key_check'");
    s.commit();
  }
  void TearDown() override { fs::remove_all(data_); }

  std::unique_ptr<Process> start(const char* key) {
    auto vars = data_folder_env(data_.c_str(), test_database_url().c_str());
    vars["DOC_ENCRYPTION_KEY"] = key;
    return std::make_unique<Process>(std::vector<std::string>{}, vars);
  }

  fs::path data_ = fresh_scratch_dir("first-image");
};

TEST_F(FirstImage, AnImageInTheFirstSecondIsSealedUnderARecordedKey) {
  auto server = start("the first key");
  const auto started = std::chrono::steady_clock::now();
  const int port = server->port_after(kShopPlainHttp);
  ASSERT_GT(port, 0) << server->out;
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;

  auto setup = c.Post("/api/settings/setup", R"({"admin_first": "Ann", "admin_last": "Owner", "admin_pin": "2468"})",
                      "application/json");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200) << setup->body;
  const httplib::Headers signed_in{{"Authorization", "Bearer " + json::parse(setup->body)["token"].get<std::string>()}};
  auto customer = c.Post("/api/customers", signed_in, R"({"first_name": "Dana", "last_name": "Reyes"})",
                         "application/json");
  ASSERT_TRUE(customer);
  ASSERT_EQ(customer->status, 200) << customer->body;
  const long long customer_id = json::parse(customer->body)["id"];
  auto image = c.Post("/api/customers/" + std::to_string(customer_id) + "/documents", signed_in,
                      httplib::MultipartFormDataItems{{"file", "front of the licence", "front.jpg", "image/jpeg"}});
  ASSERT_TRUE(image);
  ASSERT_EQ(image->status, 200) << image->body;
  EXPECT_EQ(json::parse(image->body)["encrypted"], true);
  const long long image_id = json::parse(image->body)["id"];
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "the image must come before the start-up stamp";

  auto status = c.Get("/api/recovery/status", signed_in);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["key_state"], (json{{"status", "ok"}, {"ok", true}, {"message", ""}}));
  server.reset();

  server = start("another key");
  const int again = server->port_after(kShopPlainHttp);
  ASSERT_GT(again, 0) << server->out;
  httplib::Client d("127.0.0.1", again);
  ASSERT_TRUE(get_when_up(d, "/api/health")) << server->out;
  auto sign_in = d.Post("/api/employees/authenticate", R"({"pin": "2468"})", "application/json");
  ASSERT_TRUE(sign_in);
  ASSERT_EQ(sign_in->status, 200) << sign_in->body;
  const httplib::Headers owner{{"Authorization", "Bearer " + json::parse(sign_in->body)["token"].get<std::string>()}};
  auto opened = d.Get("/api/documents/" + std::to_string(image_id) + "/image", owner);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 409) << opened->body;
  status = d.Get("/api/recovery/status", owner);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["key_state"],
            (json{{"status", "mismatch"},
                  {"ok", false},
                  {"message",
                   "This data was encrypted with a DIFFERENT recovery key. Everything else restored normally, but "
                   "stored ID photos cannot be opened until the original key is entered."}}));
}

}  // namespace
}  // namespace corvance::testing
