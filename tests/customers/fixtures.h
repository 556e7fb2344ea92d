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
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance::customers_test {

using Json = nlohmann::ordered_json;
using db::EmployeeRole;
using testing::make_signed_in;
using testing::TestClient;

inline Timestamp at(const std::string& iso) {
  auto t = parse_timestamp(iso);
  if (!t) throw std::invalid_argument("bad test time " + iso);
  return *t;
}

class CustomersDb : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    // DELETE rather than TRUNCATE: a cascade would reach the append-only
    // ledgers, which refuse it (they stay empty in these tests).
    db::Session s;
    for (const char* table : {"customer_documents", "sms_messages", "want_list_entries",
                              "transactions", "loans", "layaways", "items", "customers",
                              "sync_remote.documents", "sync_remote.stores"})
      s.exec(std::string("DELETE FROM ") + table);
    audit_floor_ = s.exec("SELECT COALESCE(max(id), 0) FROM audit_log")[0][0].int64();
    s.commit();
    settings_repo::set_setting("require_id_image", std::nullopt);
    settings_repo::set_setting("akxb_epdcmpu_vmh", std::nullopt);
    settings_repo::set_setting("sms_provider", std::nullopt);
    settings_repo::set_setting("shop_name", std::nullopt);
  }

  static db::Customer customer(db::Customer row) {
    db::Session s;
    auto c = db::insert(s, std::move(row));
    s.commit();
    return c;
  }
  static db::Customer customer(const std::string& first, const std::string& last,
                               std::optional<std::string> phone = std::nullopt) {
    return customer(db::Customer{.first_name = first, .last_name = last, .phone = std::move(phone)});
  }

  // Audit events of this test with the given action, oldest first.
  std::vector<db::AuditLog> audits(const std::string& action) const {
    db::Session s;
    return db::read_rows<db::AuditLog>(s.exec(
        "SELECT * FROM audit_log WHERE action = $1 AND id > $2 ORDER BY id", action, audit_floor_));
  }

  static long long count(const std::string& sql) {
    db::Session s;
    return s.exec(sql)[0][0].int64();
  }

 private:
  long long audit_floor_ = 0;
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
