#pragma once
// Shared set-up of the customer tests: empty customer-side tables, helpers
// to write rows directly, read audit events, and build form bodies.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "db/repository/settings_repo.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::customers_test {

using Json = nlohmann::ordered_json;
using db::EmployeeRole;
using testing::at;
using testing::make_signed_in;
using testing::sign_in;
using testing::TestClient;

class CustomersDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    // DELETE rather than TRUNCATE: a cascade would reach the append-only
    // ledgers, which refuse it (they stay empty in these tests).
    db::Session s;
    for (const char* table : {"customer_documents", "sms_messages", "want_list_entries",
                              "transactions", "loans", "layaways", "items", "customers",
                              "sync_remote.documents", "sync_remote.stores"})
      s.exec(std::string("DELETE FROM ") + table);
    mark_audit_floor(s);
    s.commit();
    settings_repo::set_setting("require_id_image", std::nullopt);
    settings_repo::set_setting("akxb_epdcmpu_vmh", std::nullopt);
    settings_repo::set_setting("sms_provider", std::nullopt);
    settings_repo::set_setting("shop_name", std::nullopt);
  }

  using ShopDbTest::customer;
  static db::Customer customer(const std::string& first, const std::string& last,
                               std::optional<std::string> phone = std::nullopt) {
    return customer(db::Customer{.first_name = first, .last_name = last, .phone = std::move(phone)});
  }
};

// A clerk signed in, and a client that sends their token.
class CustomersApiDb : public CustomersDb {
 protected:
  void SetUp() override {
    CustomersDb::SetUp();
    if (IsSkipped()) return;
    clerk_ = sign_in(api_, EmployeeRole::associate);
  }
  testing::SignedIn clerk_;
  TestClient api_;
};

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
};

inline constexpr const char* kBoundary = "----corvance-test-boundary";

inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

inline testing::HeaderList form_headers() {
  return {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
}

}  // namespace corvance::customers_test
