#pragma once
// What the LEADS tests share: a fake LeadsOnline ticket service on
// loopback, its replies, and a shop database with the connection set up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"

namespace corvance::leads_test {

using Json = nlohmann::ordered_json;
using testing::at;
using testing::committed;

// One reply of the fake: status and body, optionally after a delay that
// outlasts a short client time-out.
struct Answer {
  int status = 200;
  std::string body;
  int delay_ms = 0;
};

inline std::string soap_reply(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inner + "</soap:Body></soap:Envelope>";
}
// The service's Response structure with that code and text.
inline Answer response(int code, const std::string& text = "") {
  return {200, soap_reply("<OpResponse xmlns=\"https://www.leadsonline.com/\"><OpResult><errorCode>" +
                          std::to_string(code) + "</errorCode><errorResponse>" + text +
                          "</errorResponse></OpResult></OpResponse>")};
}
inline Answer accepted() { return response(0); }
inline Answer fault(const std::string& text, int status = 500) {
  return {status, soap_reply("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + text +
                             "</faultstring></soap:Fault>")};
}
inline Answer hang() { return {200, "", 1500}; }

// The LeadsOnline service as far as the client sees it: every POST is
// recorded; the answer is the next scripted one, else the default.
class FakeLeads {
 public:
  struct Received {
    std::string soap_action;
    std::string content_type;
    std::string body;
  };

  FakeLeads() {
    server_.http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      std::function<void(std::size_t)> hook;
      std::size_t index = 0;
      {
        std::lock_guard lock(mu_);
        hook = hook_;
        index = received_.size();
        received_.push_back({req.get_header_value("SOAPAction"), req.get_header_value("Content-Type"),
                             req.body});
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        } else {
          a = default_;
        }
      }
      if (hook) hook(index);
      if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
      res.status = a.status;
      res.set_content(a.body, "text/xml; charset=utf-8");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/ticketWS.asmx"); }
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    default_ = std::move(a);
    script_.clear();
  }
  // Answers for the next calls, in order, before the default again.
  void then(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  // Runs on the server's thread before each answer, with the call's index.
  void on_call(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t calls() const { return received().size(); }
  // The operation element's content: what follows the nil ApiVersion.
  std::string inner(std::size_t i) const {
    const std::string body = received().at(i).body;
    const std::string marker = "<ApiVersion xsi:nil=\"true\" />";
    auto from = body.find(marker) + marker.size();
    auto to = body.rfind("</", body.rfind("</soap:Body>") - 1);
    return body.substr(from, to - from);
  }

 private:
  testing::LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::deque<Answer> script_;
  Answer default_ = accepted();
  std::function<void(std::size_t)> hook_;
};

inline const std::string kLogin =
    "<login><storeId>S1</storeId><userName>api-user</userName><password>pw&amp;1</password></login>";

// The export folder of this test process, fixed before the exporter first
// reads it.
inline const std::filesystem::path& output_dir() {
  static const std::filesystem::path dir = [] {
    auto d = testing::fresh_scratch_dir("leads-exports") / "out";
    ::setenv("LEADS_OUTPUT_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// A shop database without transactions or reports, with a LeadsOnline
// connection (store S1, user api-user) pointing at the fake.
class LeadsDb : public testing::ShopDbTest {
 protected:
  testing::ScopedEnv store_{"LEADS_STORE_ID", "S1"};
  testing::ScopedEnv user_{"LEADS_API_USERNAME", "api-user"};
  std::optional<testing::ScopedEnv> password_{std::in_place, "LEADS_API_PASSWORD", "pw&1"};
  testing::ScopedEnv environment_{"LEADS_ENVIRONMENT", nullptr};
  testing::ScopedEnv no_key_{"DOC_ENCRYPTION_KEY", nullptr};
  testing::ScopedEnv no_key_file_{"DOC_KEY_FILE", nullptr};
  FakeLeads fake_;
  testing::ScopedEnv sandbox_{"LEADS_SANDBOX_URL", fake_.url().c_str()};

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    output_dir();
    start_clean("leads_reports, transactions, loans, customer_documents, items, customers",
                {"leads_store_id", "leads_api_username", "leads_environment", "leads_api_password"});
    clerk_ = employee("Cy", "Clerk");
    seller_ = customer({.first_name = "Ann",
                        .last_name = "Lee",
                        .address = "1 Main St",
                        .city = "Austin",
                        .state = "TX",
                        .zip_code = "78701",
                        .date_of_birth = at("1980-07-04"),
                        .id_type = db::IDType::drivers_license,
                        .id_number = "D123",
                        .id_state = "TX",
                        .phone = "555-0100"});
  }

  // Leaves the connection incomplete: no password.
  void unconfigure() {
    password_.reset();
    password_.emplace("LEADS_API_PASSWORD", nullptr);
  }

  db::Transaction txn(db::TransactionType type, const std::string& created, const std::string& amount = "100.00",
                      std::optional<std::string> ticket = std::nullopt, std::optional<long long> item_id = std::nullopt,
                      std::optional<long long> customer_id = std::nullopt) {
    if (!item_id) item_id = item({.description = "Gold ring"}).id;
    return committed(db::Transaction{.type = type,
                                     .customer_id = customer_id.value_or(seller_.id),
                                     .item_id = *item_id,
                                     .employee_id = clerk_.id,
                                     .amount = Decimal(amount),
                                     .ticket_id = ticket,
                                     .created_at = at(created)});
  }

  // Removes a row that others refer to, as a damaged database might.
  static void forget(const std::string& table, long long id) {
    db::Session s;
    s.exec("SET LOCAL session_replication_role = replica");
    s.exec("DELETE FROM " + table + " WHERE id = $1", id);
    s.commit();
  }

  static std::vector<db::LeadsReport> ledger() {
    db::Session s;
    return db::read_rows<db::LeadsReport>(s.exec("SELECT * FROM leads_reports ORDER BY id"));
  }

  db::Employee clerk_;
  db::Customer seller_;
};

}  // namespace corvance::leads_test
