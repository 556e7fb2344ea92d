#pragma once
// Shared bits of the settings, audit and credentials tests.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/doc_crypto.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/shop_db.h"

namespace corvance::testing {

// Sets (or unsets, with nullopt) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    doc_crypto::reset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    if (name == "DOC_ENCRYPTION_KEY" || name == "DOC_KEY_FILE") doc_crypto::reset();
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A clean slate for the tables these tests look at: settings, staff and the
// audit trail (and, through CASCADE, whatever refers to staff).
inline void reset_tables() {
  db::Session s;
  testing::truncate_tables(s, "settings, audit_log, employees");
  s.commit();
}

// Base fixture: own database, clean tables, no at-rest key and none of the
// environment variables the settings read.
class SettingsDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    for (const char* v : {"SHOP_NAME", "SHOP_ADDRESS", "SHOP_PHONE", "SHOP_LICENSE_KEY", "GOLDAPI_KEY",
                          "LEADS_HOLD_DAYS", "SMS_PROVIDER", "TEXTBEE_BASE_URL", "PRINTER_IP",
                          "PRINTER_PORT", "ID_RETENTION_DAYS", "ANTHROPIC_MODEL", "LEADS_STORE_ID",
                          "LEADS_API_USERNAME", "LEADS_ENVIRONMENT", "TWILIO_ACCOUNT_SID",
                          "TWILIO_AUTH_TOKEN", "TWILIO_FROM_NUMBER", "TEXTBEE_API_KEY",
                          "TEXTBEE_DEVICE_ID", "ANTHROPIC_API_KEY", "LEADS_API_PASSWORD",
                          "EBAY_CERT_ID", "DOC_ENCRYPTION_KEY", "DOC_KEY_FILE", "TRUSTED_PROXY"})
      env_.set(v, std::nullopt);
    reset_tables();
  }
  void with_key(const std::string& passphrase = "test passphrase") {
    env_.set("DOC_ENCRYPTION_KEY", passphrase);
  }
  static std::optional<std::string> raw_setting(const std::string& key) {
    db::Session s;
    auto r = s.exec("SELECT value FROM settings WHERE key = $1", key);
    if (r.empty()) return std::nullopt;
    return r[0]["value"].opt_str();
  }
  static bool has_row(const std::string& key) {
    db::Session s;
    return !s.exec("SELECT 1 FROM settings WHERE key = $1", key).empty();
  }
  static long long count_audit(const std::string& action) {
    db::Session s;
    return s.exec("SELECT count(*) FROM audit_log WHERE action = $1", action)[0][0].int64();
  }

  ScopedEnv env_;
};

}  // namespace corvance::testing
