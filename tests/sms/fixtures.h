/*
 * Lets a test set up customers, loans and log rows, run the real SMS code against a fake Twilio
 * server, and read back what was stored. SetUp connects the gateway and clears the tables and
 * settings the tests rely on, and the environment guards point the Twilio client at the fake.
 * Tests then write rows through the helpers, call the repository, and compare both the stored rows
 * and the requests the fake received.
 */
#pragma once
// A shop with no loans, layaways or texts, the repository connected to the
// provider gateway, and Twilio configured against a fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "db/repository/sms_repo.h"
#include "db/schema.h"
#include "integrations/sms/gateway.h"
#include "support/scoped_env.h"
#include "support/shop_db.h"
#include "support/sms_fakes.h"

namespace corvance::sms_test {

using Json = nlohmann::ordered_json;
using testing::at;
using testing::ScopedEnv;

class SmsDb : public testing::ShopDbTest {
 protected:
  // The base class may skip the test. A skip there only leaves the base function, so it is checked
  // again before the database is touched.
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    gateway::connect_repository();
    start_clean("sms_messages, loan_events, loans, layaway_payments, layaways",
                {"sms_enabled", "sms_reminder_days_before", "sms_provider", "shop_name",
                 "textbee_base_url", "review_request_url"});
    thing_ = item(db::Item{.description = "Gold ring"});
  }

  // A customer who said yes to texts for the phone on file.
  static db::Customer texter(const std::string& first = "Rosa",
                             const std::string& phone = "(555) 123-4567") {
    // The consent is tied to the same number, so nothing blocks this customer. Changing only the
    // phone later would.
    return customer({.first_name = first,
                     .last_name = "Diaz",
                     .phone = phone,
                     .sms_consent_at = utc_now(),
                     .sms_consent_phone = phone});
  }

  db::Loan loan(const db::Customer& c, Timestamp due_at,
                db::LoanStatus status = db::LoanStatus::open) const {
    return testing::committed(db::Loan{.customer_id = c.id,
                                       .item_id = thing_.id,
                                       .principal = Decimal("100.00"),
                                       .opened_at = utc_now() - std::chrono::days(20),
                                       .due_at = due_at,
                                       .status = status});
  }

  // A log row written straight to the table.
  static db::SmsMessage logged(db::SmsMessage row) { return testing::committed(std::move(row)); }

  static std::vector<db::SmsMessage> messages() {
    db::Session s;
    // Ordered by id, so tests can compare the log with a fixed list.
    return db::read_rows<db::SmsMessage>(s.exec("SELECT * FROM sms_messages ORDER BY id"));
  }
  static db::SmsMessage message(long long id) {
    db::Session s;
    return db::read_row<db::SmsMessage>(s.exec("SELECT * FROM sms_messages WHERE id = $1", id).at(0));
  }
  static db::Customer stored_customer(long long id) {
    db::Session s;
    return db::read_row<db::Customer>(s.exec("SELECT * FROM customers WHERE id = $1", id).at(0));
  }

  // Must stay above base_, whose initializer calls twilio_.base(). Members are built in
  // declaration order and destroyed in reverse, so the fake also outlives the guards that name its
  // address.
  testing::FakeTwilio twilio_;
  // A nullptr takes the variable away, so a value from the developer's own shell can't pick
  // another provider or shop name.
  ScopedEnv base_{"TWILIO_API_BASE", twilio_.base().c_str()}, sid_{"TWILIO_ACCOUNT_SID", "AC123"},
      token_{"TWILIO_AUTH_TOKEN", "secret-token"}, from_{"TWILIO_FROM_NUMBER", "+15550000000"},
      provider_{"SMS_PROVIDER", nullptr}, shop_{"SHOP_NAME", nullptr},
      textbee_key_{"TEXTBEE_API_KEY", nullptr}, textbee_base_{"TEXTBEE_BASE_URL", nullptr};
  db::Item thing_;
};

}  // namespace corvance::sms_test
