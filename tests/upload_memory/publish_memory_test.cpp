// Publishing a listing to eBay costs bounded memory: the item's photos are
// hosted one at a time, each read in pieces straight into its upload, what
// that holds reserved from the clerk's share first, and publishes talking
// to eBay run a few at a time for each person. Forty publishes at once of an
// item with ten photos of 10 MB, from two clerks, against the real server
// and an eBay on loopback that takes the uploads and lists the item.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/repository/ebay_repo.h"
#include "db/repository/item_photo_repo.h"
#include "support/loopback_server.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

constexpr int kPhotos = 10;
constexpr std::size_t kPhotoBytes = 10 * kMiB - 4096;

class PublishFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    auto json = [](httplib::Response& res, const char* body) { res.set_content(body, "application/json"); };
    ebay_.http.set_payload_max_length(64 * kMiB);
    ebay_.http.Post("/identity/v1/oauth2/token", [json](const httplib::Request&, httplib::Response& res) {
      json(res, R"({"access_token":"USER-TOKEN","expires_in":7200,"refresh_token":"REFRESH",)"
                R"("refresh_token_expires_in":47304000})");
    });
    // A picture is taken only whole.
    ebay_.http.Post("/media/commerce/media/v1_beta/image/create_image_from_file",
                    [this, json](const httplib::Request& req, httplib::Response& res) {
                      const bool whole = req.has_file("image") && req.get_file_value("image").content.size() == kPhotoBytes;
                      if (!whole) {
                        res.status = 400;
                        return json(res, R"({"errors":[{"message":"no picture"}]})");
                      }
                      ++uploads_;
                      json(res, R"({"imageUrl":"https://i.ebayimg.example/p.jpg"})");
                    });
    ebay_.http.Put(R"(/sell/inventory/v1/inventory_item/.*)",
                   [json](const httplib::Request&, httplib::Response& res) { json(res, "{}"); });
    ebay_.http.Get("/sell/inventory/v1/offer",
                   [json](const httplib::Request&, httplib::Response& res) { json(res, R"({"offers":[]})"); });
    ebay_.http.Post("/sell/inventory/v1/offer",
                    [json](const httplib::Request&, httplib::Response& res) { json(res, R"({"offerId":"O1"})"); });
    ebay_.http.Post("/sell/inventory/v1/offer/O1/publish", [this, json](const httplib::Request&, httplib::Response& res) {
      ++listed_;
      json(res, R"({"listingId":"110001"})");
    });
    ebay_.start();
    api_.emplace("EBAY_API_BASE", ebay_.url().c_str());
    auth_.emplace("EBAY_AUTH_BASE", ebay_.url("/signin").c_str());
    media_.emplace("EBAY_MEDIA_BASE", ebay_.url("/media").c_str());
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < kPhotos; ++i)
      item_photo_repo::add_photo(item_id_, noise(kPhotoBytes, 40 + i), "image/jpeg");
    other_clerk_ = make_signed_in(db::EmployeeRole::associate);
    listing_id_ = ebay_repo::upsert_draft(item_id_,
                                          {{"title", "Camera"},
                                           {"ebay_category", "31388 - Digital Cameras"},
                                           {"description", "A camera"},
                                           {"suggested_price", "125.00"}},
                                          "test")
                      .id;
    // Connected as a shop connects, through the server (the token is kept
    // under the server's own key).
    const SignedIn admin = make_signed_in(db::EmployeeRole::admin);
    httplib::Client c("127.0.0.1", port_);
    const httplib::Headers auth = {{"Authorization", "Bearer " + admin.token}};
    const auto app = c.Put("/api/ebay/connection/app", auth,
                           R"({"environment":"production","app_id":"APP-1","ru_name":"Shop-RuName","cert_id":"CERT-1"})",
                           "application/json");
    ASSERT_TRUE(app && app->status == 200) << (app ? app->body : "no answer");
    const auto code = c.Post("/api/ebay/connection/exchange", auth, R"({"code":"CODE"})", "application/json");
    ASSERT_TRUE(code && code->status == 200) << (code ? code->body : "no answer");
    const auto setup = c.Put("/api/ebay/selling-setup", auth,
                             R"({"ebay_fulfillment_policy_id":"FP","ebay_payment_policy_id":"PP",)"
                             R"("ebay_return_policy_id":"RP","ebay_location_key":"LOC"})",
                             "application/json");
    ASSERT_TRUE(setup && setup->status == 200) << (setup ? setup->body : "no answer");
    ASSERT_TRUE(nlohmann::json::parse(setup->body)["is_connected"].get<bool>()) << setup->body;
  }
  // Forty publishes of the listing, half from each clerk.
  std::vector<std::string> publishes() const {
    std::vector<std::string> out;
    const std::string path = "/api/ebay/listings/" + std::to_string(listing_id_) + "/publish";
    for (int i = 0; i < kAtOnce; ++i)
      out.push_back(post_request(path, "", "", i % 2 ? clerk_.token : other_clerk_.token));
    return out;
  }

  LoopbackServer ebay_;
  std::optional<ScopedEnv> api_, auth_, media_;
  std::atomic<int> uploads_{0}, listed_{0};
  SignedIn other_clerk_;
  long long listing_id_ = 0;
};

std::vector<const std::string*> pointers(const std::vector<std::string>& requests) {
  std::vector<const std::string*> out;
  for (const auto& r : requests) out.push_back(&r);
  return out;
}

TEST_F(PublishFlood, FortyPublishesAtOnceStayBoundedAndTheMemoryComesBack) {
  const std::vector<std::string> flood = publishes();
  const Tally one = send_at_once({flood.data()});
  ASSERT_EQ(one.statuses.count(200), 1u) << one.odd << server_->out;
  ASSERT_EQ(uploads_.load(), kPhotos);
  ASSERT_EQ(listed_.load(), 1);
  const std::uint64_t idle = quiet_rss();
  ASSERT_GT(idle, 0u);
  const int served = run_rounds(pointers(flood), idle, "publish flood");
  // Busy is an answer, but some publishes go through, every photo whole.
  EXPECT_GT(served, 0);
  EXPECT_EQ(listed_.load(), 1 + served);
  EXPECT_EQ(uploads_.load(), kPhotos * (1 + served));
}

}  // namespace
}  // namespace corvance::testing
