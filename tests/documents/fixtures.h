#pragma once
// Shared test set-up: control where the document key comes from, a clean
// document table, a customer to hang documents on, scratch folders and files.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/doc_crypto.h"
#include "db/repository/audit_repo.h"
#include "db/schema.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/shop_db.h"

namespace corvance::testing {

// Saves the key variables, clears them, and puts them back afterwards, with
// the cipher's cached key forgotten each time.
class KeyEnv {
 public:
  KeyEnv() {
    for (int i = 0; i < 3; ++i) {
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
    doc_crypto::reset();
  }
  ~KeyEnv() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
    doc_crypto::reset();
  }
  KeyEnv(const KeyEnv&) = delete;
  KeyEnv& operator=(const KeyEnv&) = delete;

  void passphrase(const std::string& p) { set("DOC_ENCRYPTION_KEY", p); }
  void key_file(const std::string& path) { set("DOC_KEY_FILE", path); }
  void env_file(const std::string& path) { set("ENV_FILE", path); }
  void no_key() {
    ::unsetenv("DOC_ENCRYPTION_KEY");
    ::unsetenv("DOC_KEY_FILE");
    doc_crypto::reset();
  }

 private:
  void set(const char* name, const std::string& v) {
    ::setenv(name, v.c_str(), 1);
    doc_crypto::reset();
  }
  static constexpr const char* kNames[3] = {"DOC_ENCRYPTION_KEY", "DOC_KEY_FILE", "ENV_FILE"};
  std::optional<std::string> saved_[3];
};

inline db::Customer make_customer(const std::string& first = "Dana", const std::string& last = "Reyes") {
  return committed(db::Customer{.first_name = first, .last_name = last});
}

// Moves a document's capture time `days` days into the past.
inline void backdate(long long doc_id, int days) {
  db::Session s;
  s.exec("UPDATE customer_documents SET captured_at = $1 WHERE id = $2",
         utc_now() - std::chrono::hours(24) * days, doc_id);
  s.commit();
}

// The audit events an employee wrote, newest first.
inline std::vector<audit_repo::ListedEvent> events_of(long long employee_id) {
  audit_repo::ListFilter f;
  f.employee_id = employee_id;
  return audit_repo::list_events(f);
}

// An empty document table and none of the given settings rows, with the key
// variables under the test's control.
class DocumentDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    s.exec("DELETE FROM customer_documents");
    for (const auto& key : cleared_settings()) s.exec("DELETE FROM settings WHERE key = $1", key);
    s.commit();
  }
  virtual std::vector<std::string> cleared_settings() const { return {}; }

  KeyEnv keys;
};

// A scratch folder, removed afterwards.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvance-docs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace corvance::testing
