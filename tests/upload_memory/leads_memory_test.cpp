// Submitting tickets to LeadsOnline costs bounded memory: each ID scan is
// read a piece at a time, opened and written into the request as it is
// sent, so that a ticket holds one piece of one scan whatever its scans
// come to. One submission, and forty at once from two clerks, of a buy
// whose customer has three ID scans of 10 MB, against the real server and
// a LeadsOnline on loopback that reads each request whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

constexpr std::size_t kScanBytes = 10 * kMiB - 4096;

class LeadsFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    leads_.http.set_payload_max_length(128 * kMiB);
    leads_.http.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // A ticket is taken only with its three scans in it.
      const bool whole = req.body.size() > 3 * kScanBytes * 4 / 3;
      if (whole) ++tickets_;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
          "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><R><errorCode>" +
              std::string(whole ? "0" : "7") + "</errorCode></R></soap:Body></soap:Envelope>",
          "text/xml");
    });
    leads_.start();
    url_.emplace("LEADS_SANDBOX_URL", leads_.url("/api").c_str());
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_clerk_ = make_signed_in(db::EmployeeRole::associate);
    const db::Customer ann = customer({.first_name = "Ann", .last_name = "Lee"});
    // The scans go in through the server, sealed under its own key.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    c.set_write_timeout(60);
    const httplib::Headers auth = {{"Authorization", "Bearer " + clerk_.token}};
    int seed = 60;
    for (const char* kind : {"id_front", "id_back", "thumbprint"}) {
      auto [body, type] = multipart_body({form_field("doc_type", kind),
                                          form_file("file", "scan.jpg", "image/jpeg", noise(kScanBytes, seed++))});
      const auto r = c.Post("/api/customers/" + std::to_string(ann.id) + "/documents", auth, body, type);
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    }
    const db::Transaction buy = committed(db::Transaction{.type = db::TransactionType::buy,
                                                          .customer_id = ann.id,
                                                          .item_id = item_id_,
                                                          .employee_id = clerk_.employee.id,
                                                          .amount = Decimal("80.00"),
                                                          .created_at = utc_now()});
    txn_id_ = buy.id;
  }
  // Forty submissions of the ticket, half from each clerk.
  std::vector<std::string> submissions() const {
    std::vector<std::string> out;
    const std::string body = R"({"transaction_ids":[)" + std::to_string(txn_id_) + "]}";
    for (int i = 0; i < kAtOnce; ++i)
      out.push_back(post_request("/api/leads/submit", "application/json", body,
                                 i % 2 ? clerk_.token : other_clerk_.token));
    return out;
  }

  LoopbackServer leads_;
  ScopedEnv store_{"LEADS_STORE_ID", "S1"};
  ScopedEnv user_{"LEADS_API_USERNAME", "api-user"};
  ScopedEnv password_{"LEADS_API_PASSWORD", "pw"};
  ScopedEnv environment_{"LEADS_ENVIRONMENT", nullptr};
  std::optional<ScopedEnv> url_;
  std::atomic<int> tickets_{0};
  SignedIn other_clerk_;
  long long txn_id_ = 0;
};

TEST_F(LeadsFlood, OneSubmissionHoldsAPieceOfOneScanAtATime) {
  const std::vector<std::string> flood = submissions();
  const std::uint64_t idle = quiet_rss();
  Tally one;
  const std::uint64_t peak = peak_while(server_->pid(), [&] { one = send_at_once({flood.data()}); });
  EXPECT_EQ(one.statuses[200], 1) << one.odd << server_->out;
  EXPECT_EQ(tickets_.load(), 1);
  EXPECT_LT(peak, idle + 60 * kMiB) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  std::printf("[leads, one] idle %llu MiB, peak %llu MiB\n", static_cast<unsigned long long>(idle / kMiB),
              static_cast<unsigned long long>(peak / kMiB));
}

TEST_F(LeadsFlood, FortySubmissionsOfATicketWithItsScansStayBounded) {
  const std::vector<std::string> flood = submissions();
  const Tally one = send_at_once({flood.data()});
  ASSERT_EQ(one.statuses.count(200), 1u) << one.odd << server_->out;
  ASSERT_EQ(tickets_.load(), 1);
  const std::uint64_t idle = quiet_rss();
  std::vector<const std::string*> at_once;
  for (const auto& r : flood) at_once.push_back(&r);
  const int served = run_rounds(at_once, idle, "leads flood");
  EXPECT_GT(served, 0);
  EXPECT_EQ(tickets_.load(), 1 + served);
}

}  // namespace
}  // namespace corvance::testing
