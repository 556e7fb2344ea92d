// Named registers: listing, the default register, creating and updating
// field by field, and the open-session test.
#include <gtest/gtest.h>

#include "db/repository/register_repo.h"
#include "drawer/fixtures.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Adds nothing to DrawerDb; it only gives these tests a suite name of their own.
class RegisterRepo : public DrawerDb {};

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<long long> ids(const std::vector<db::Register>& regs) {
  std::vector<long long> out;
  for (const auto& r : regs) out.push_back(r.id);
  return out;
}

TEST_F(RegisterRepo, ListingAndDefaultSkipRetiredRegisters) {
  EXPECT_FALSE(register_repo::default_register_id());
  EXPECT_TRUE(register_repo::list_registers(true).empty());

  // An inactive register is created first, so a default that simply took the lowest id would give
  // r1 and fail below.
  auto r1 = reg("One", false);
  reg("Two", false);
  auto r3 = reg("Three");
  reg("Four", false);
  auto r5 = reg("Five");
  EXPECT_EQ(ids(register_repo::list_registers()).size(), 5u);
  EXPECT_EQ(ids(register_repo::list_registers(true)), (std::vector<long long>{r3.id, r5.id}));
  // The default is the first entry of the active list, r3 before r5.
  EXPECT_EQ(register_repo::default_register_id(), r3.id);
  EXPECT_EQ(register_repo::get_register(r1.id)->name, "One");
  EXPECT_FALSE(register_repo::get_register(9999));

  // With the last two active registers retired, there is no default: it doesn't fall back to a
  // retired one.
  register_repo::update_register(r3.id, {{"active", false}});
  register_repo::update_register(r5.id, {{"active", false}});
  EXPECT_FALSE(register_repo::default_register_id());
}

TEST_F(RegisterRepo, CreateStoresEmptyTextsAsNullButKeepsTheNameAsGiven) {
  auto r = register_repo::create_register(
      {.name = "  Front  ", .printer_ip = "", .printer_port = 0, .location = "", .notes = ""});
  EXPECT_GT(r.id, 0);
  EXPECT_FALSE(r.global_id.empty());
  EXPECT_TRUE(r.created_at);
  EXPECT_EQ(r.name, "  Front  ");
  EXPECT_EQ(r.active, true);
  EXPECT_FALSE(r.printer_ip);
  // Zero is a real value for the port and is stored as 0, unlike the empty texts, which become
  // null.
  EXPECT_EQ(r.printer_port, 0);
  EXPECT_FALSE(r.location);
  EXPECT_FALSE(r.notes);
}

TEST_F(RegisterRepo, UpdateAppliesKnownFieldsAsPassed) {
  auto r = register_repo::create_register({.name = "Front", .printer_ip = "10.0.0.5"});
  // An empty set of changes still returns the register, so an absent result means an unknown id,
  // as with 9999 below.
  auto same = register_repo::update_register(r.id, {});
  EXPECT_EQ(same->name, "Front");
  // A key that is no register field is passed over without an error, and the other fields keep
  // their values.
  auto colour = register_repo::update_register(r.id, {{"colour", std::string("red")}});
  EXPECT_EQ(colour->printer_ip, "10.0.0.5");

  auto changed = register_repo::update_register(
      r.id, {{"name", std::string("Back")}, {"printer_ip", std::string("")},
             {"printer_port", 9101LL}, {"location", std::monostate{}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "Back");
  EXPECT_EQ(changed->printer_ip, "");  // empty stays empty on update
  EXPECT_EQ(changed->printer_port, 9101);
  EXPECT_FALSE(changed->location);

  EXPECT_FALSE(register_repo::update_register(9999, {{"name", std::string("X")}}));
  // A value of the wrong type is refused, not converted: text for the boolean active flag throws.
  EXPECT_THROW(register_repo::update_register(r.id, {{"active", std::string("no")}}),
               std::invalid_argument);
  // Too long for its column: the database refuses and nothing is stored.
  EXPECT_THROW(register_repo::update_register(r.id, {{"name", std::string(81, 'x')}}),
               db::DbError);
  EXPECT_EQ(register_repo::get_register(r.id)->name, "Back");
}

TEST_F(RegisterRepo, OpenSessionIsPerRegisterWhateverItsActiveFlag) {
  auto r1 = reg("One"), r2 = reg("Two");
  auto e = employee();
  auto s = open_session(r1.id, e.id);
  // This session stays open to the end, so the last check shows that r2's session doesn't count
  // for r1.
  open_session(r2.id, e.id);
  db::Session db;
  EXPECT_TRUE(register_repo::has_open_session(r1.id, db));
  register_repo::update_register(r1.id, {{"active", false}});
  EXPECT_TRUE(register_repo::has_open_session(r1.id, db));
  // The close isn't committed. The check below sees it because it runs on the same session that it
  // is handed.
  db.exec("UPDATE cash_drawer_sessions SET closed_at = now() WHERE id = $1", s.id);
  EXPECT_FALSE(register_repo::has_open_session(r1.id, db));
}

}  // namespace
}  // namespace corvance
