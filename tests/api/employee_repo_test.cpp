// Employee records: the stored PIN hash format, legacy rows, activation and
// the commit rule for a caller's session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.h"
#include "db/repository/employee_repo.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"

namespace corvance {
namespace {

namespace er = employee_repo;
using db::EmployeeRole;

using testing::ScopedEnv;

// The length check can't be dropped: an empty string has no character outside the set, so the
// second half alone would accept it. Uppercase hex is refused.
bool lower_hex_32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class EmployeeRepo : public testing::DbTest {
 protected:
  // A row from before per-row salts, hashed with `salt`.
  long long legacy_row(const std::string& pin, const std::string& salt, const char* stored_salt) {
    db::Session s;
    // Plain SQL, because create_employee gives a row its own salt and refuses a PIN already held.
    // A null stored_salt goes in as SQL NULL, while "" is stored as an empty string, so both
    // saltless forms can be made.
    auto r = s.exec(
        "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, is_active) "
        "VALUES (gen_random_uuid(), 'Old', 'Timer', $1, $2, 'associate', true) RETURNING id",
        er::hash_pin(pin, salt), stored_salt ? std::optional<std::string>(stored_salt) : std::nullopt);
    // The tests look the row up through calls that aren't given this session, so it has to be
    // committed before they run.
    s.commit();
    return r[0]["id"].int64();
  }
};

TEST(PinHash, SaltFirstSha256Hex) {
  // Digests written out as literals catch a change of format that comparing hash_pin with itself
  // would miss. With an empty salt the result is the plain SHA-256 of the PIN.
  EXPECT_EQ(er::hash_pin("1234", "plover_fallbk_grain"),
            "d61760f4598c4a61357bc32bfffaf03f04f40d2ad2b3ccd677abee8c36c9e63e");
  EXPECT_EQ(er::hash_pin("1234", ""), "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4");
  EXPECT_TRUE(lower_hex_32(er::new_salt()));
}

TEST_F(EmployeeRepo, CreatedRowsCarryTheirOwnSalt) {
  auto a = er::create_employee({.first_name = "Ann", .last_name = "Ames", .pin = "5151"});
  // No second active holder of a PIN; once Ann is inactive it is free, and
  // the same PIN gets a salt and hash of its own.
  EXPECT_THROW(er::create_employee({.first_name = "Bo", .last_name = "Bell", .pin = "5151"}),
               Conflict);
  er::deactivate_employee(a.id);
  auto b = er::create_employee({.first_name = "Bo", .last_name = "Bell", .pin = "5151"});
  EXPECT_GT(a.id, 0);
  EXPECT_EQ(a.role, EmployeeRole::associate);
  EXPECT_EQ(a.is_active, true);
  ASSERT_TRUE(a.pin_salt);
  EXPECT_TRUE(lower_hex_32(*a.pin_salt));
  EXPECT_EQ(a.pin_hash, er::hash_pin("5151", *a.pin_salt));
  EXPECT_NE(a.pin_salt, b.pin_salt);
  EXPECT_NE(a.pin_hash, b.pin_hash);
  EXPECT_TRUE(er::verify_pin(b.id, "5151"));
  // Near misses: "05151" and " 5151" would pass if PINs were compared as numbers, "515" if a
  // prefix were enough.
  for (const char* wrong : {"05151", " 5151", "515", ""})
    EXPECT_FALSE(er::verify_pin(b.id, wrong)) << wrong;
}

TEST_F(EmployeeRepo, LegacyRowsVerifyAndGetTheirOwnSalt) {
  // An unset PIN_SALT falls back to a fixed salt, but one set to "" means an empty salt, not the
  // fallback. A value that is set is used as it stands.
  struct Case {
    const char* env;       // PIN_SALT (nullptr: unset)
    const char* hashed_with;
    const char* stored;    // pin_salt column
  } cases[] = {
      {nullptr, "plover_fallbk_grain", nullptr},
      {"", "", ""},
      {"install-salt", "install-salt", nullptr},
  };
  for (const auto& k : cases) {
    ScopedEnv salt("PIN_SALT", k.env);
    // Each pass leaves another active row with PIN 2468. That does no harm here, since verify_pin
    // is asked about one id.
    long long id = legacy_row("2468", k.hashed_with, k.stored);
    EXPECT_FALSE(er::verify_pin(id, "1111"));
    EXPECT_FALSE(er::get_employee_by_id(id)->pin_salt.value_or("").size());  // wrong PIN writes nothing
    // A correct PIN also writes: the row is rehashed under a new salt of its own, which the checks
    // below read back.
    EXPECT_TRUE(er::verify_pin(id, "2468"));
    auto row = er::get_employee_by_id(id);
    ASSERT_TRUE(row->pin_salt);
    EXPECT_EQ(row->pin_salt->size(), 32u);
    EXPECT_EQ(row->pin_hash, er::hash_pin("2468", *row->pin_salt));
    // With its own salt stored, the row no longer depends on PIN_SALT, so a changed setting must
    // not lock the employee out.
    ScopedEnv changed("PIN_SALT", "something-else");
    EXPECT_TRUE(er::verify_pin(id, "2468"));
  }
}

TEST_F(EmployeeRepo, AuthenticateSkipsInactiveAndResaltsLegacy) {
  ScopedEnv salt("PIN_SALT", nullptr);
  long long legacy = legacy_row("8642", "plover_fallbk_grain", nullptr);
  auto found = er::authenticate("8642");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, legacy);
  EXPECT_EQ(found->pin_salt.value_or("").size(), 32u);  // the re-read row

  auto e = er::create_employee({.first_name = "Cy", .last_name = "Cole", .pin = "7531", .role = EmployeeRole::manager});
  er::deactivate_employee(e.id);
  EXPECT_FALSE(er::authenticate("7531"));
  EXPECT_FALSE(er::verify_pin(e.id, "7531"));
  // Deactivating keeps the row and its hash, which is why the old PIN works again after
  // reactivation below.
  EXPECT_TRUE(er::get_employee_by_id(e.id));
  EXPECT_EQ(er::deactivate_employee(e.id)->is_active, false);  // already inactive: still fine
  er::reactivate_employee(e.id);
  EXPECT_EQ(er::authenticate("7531")->id, e.id);
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(er::deactivate_employee(99999999));
  EXPECT_FALSE(er::authenticate("no-such-pin"));
}

TEST_F(EmployeeRepo, PinChanges) {
  auto e = er::create_employee({.first_name = "Di", .last_name = "Dunn", .pin = "1111"});
  // The wrong current PIN is reported as false, and the old PIN must still work afterwards.
  EXPECT_FALSE(er::change_pin(e.id, "2222", "3333"));
  EXPECT_TRUE(er::verify_pin(e.id, "1111"));
  er::deactivate_employee(e.id);
  EXPECT_TRUE(er::change_pin(e.id, "1111", "3333"));  // works while inactive
  // Needed before the next check, since verify_pin refuses an inactive employee even with the
  // right PIN.
  er::reactivate_employee(e.id);
  EXPECT_TRUE(er::verify_pin(e.id, "3333"));
  auto reset = er::reset_pin(e.id, "4444");
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->pin_salt, e.pin_salt);
  EXPECT_TRUE(er::verify_pin(e.id, "4444"));
  EXPECT_FALSE(er::verify_pin(e.id, "3333"));
  EXPECT_EQ(er::set_role(e.id, EmployeeRole::admin)->role, EmployeeRole::admin);
}

TEST_F(EmployeeRepo, WritersCommitTheCallersSession) {
  db::Session s;
  auto e = er::create_employee({.first_name = "Ed", .last_name = "Eve", .pin = "9090"}, &s);
  er::set_role(e.id, EmployeeRole::manager, &s);
  s.rollback();  // nothing left to undo: both committed
  // Read without `s`, so the row and its new role show up only if the writers really committed
  // them.
  auto row = er::get_employee_by_id(e.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->role, EmployeeRole::manager);

  // Readers leave the caller's transaction open.
  db::Session r;
  er::list_employees(&r);
  EXPECT_TRUE(r.in_transaction());
}

TEST_F(EmployeeRepo, ListIsOrderedByLastName) {
  // Zulu goes in first, so a list in insertion order would fail. The PINs differ because two
  // active employees can't share one.
  er::create_employee({.first_name = "Z", .last_name = "Zulu", .pin = "1"});
  er::create_employee({.first_name = "A", .last_name = "Alpha", .pin = "2"});
  auto all = er::list_employees();
  // With fewer than two rows the loop below would compare nothing and pass.
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].last_name, all[i].last_name);
}

}  // namespace
}  // namespace corvance
