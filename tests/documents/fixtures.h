#pragma once
// Test helpers: control where the document key comes from, and a customer
// to hang documents on.
#include <cstdlib>
#include <optional>
#include <string>

#include "db/schema.h"
#include "db/session.h"
#include "integrations/security/doc_crypto.h"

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
  db::Session s;
  db::Customer c;
  c.first_name = first;
  c.last_name = last;
  c = db::insert(s, c);
  s.commit();
  return c;
}

}  // namespace corvance::testing
