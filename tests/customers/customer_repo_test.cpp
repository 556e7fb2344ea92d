// The customer register repository against the real database.
#include <gtest/gtest.h>

#include "customers/fixtures.h"
#include "db/repository/customer_repo.h"

namespace corvance {
namespace {

using namespace customers_test;

class CustomerRepo : public CustomersDb {};

std::vector<std::string> last_names(const std::vector<db::Customer>& rows) {
  std::vector<std::string> out;
  for (const auto& c : rows) out.push_back(c.first_name + " " + c.last_name);
  return out;
}

TEST_F(CustomerRepo, SearchMatchesEveryTokenInAnyField) {
  customer("Ann", "Baker", "555-0101");
  customer("Bob", "Anders", "313 555 7788");
  customer("Cara", "Baker", "248-1111");
  customer("Dee", "Zed", std::nullopt);
  auto walkin = customer_repo::get_or_create_walkin();
  customer_repo::ban_customer(customer("Eve", "Banned").id);

  struct Case {
    std::string query;
    std::vector<std::string> expect;  // by last name, in the database's order
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"  ann   baker ", {"Ann Baker"}},
      {"baker ann", {"Ann Baker"}},
      {"BAK", {"Ann Baker", "Cara Baker"}},
      {"baker 555", {"Ann Baker"}},
      {"3135557788", {}},  // phones compare as stored text
      {"banned", {"Eve Banned"}},
      {"walk-in", {}},
      {"cash", {}},
  };
  for (const auto& c : cases) {
    auto got = last_names(customer_repo::search_customers(c.query));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expect) << "query '" << c.query << "'";
  }
  // The wildcards keep their meaning.
  EXPECT_EQ(customer_repo::search_customers("%").size(), 5u);
  EXPECT_EQ(customer_repo::search_customers("_").size(), 5u);
  EXPECT_TRUE(customer_repo::get_customer_by_id(walkin.id).has_value());
}

TEST_F(CustomerRepo, WalkinIsOneHiddenRow) {
  customer("Zoe", "Able");
  const auto first = customer_repo::get_or_create_walkin();
  EXPECT_TRUE(first.is_system);
  EXPECT_EQ(first.first_name, "Walk-in");
  EXPECT_EQ(first.last_name, "Cash");
  EXPECT_EQ(first.notes, "System account for anonymous cash sales. Do not edit or delete.");
  EXPECT_FALSE(first.global_id.empty());
  EXPECT_EQ(customer_repo::get_or_create_walkin().id, first.id);
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE is_system"), 1);
  EXPECT_EQ(last_names(customer_repo::list_customers()), std::vector<std::string>{"Zoe Able"});
}

TEST_F(CustomerRepo, WalkinCreationCommitsTheCallersSession) {
  db::Session s;
  db::insert(s, db::Customer{.first_name = "Pending", .last_name = "Row"});
  customer_repo::get_or_create_walkin(&s);
  s.rollback();
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE last_name = 'Row'"), 1);
}

TEST_F(CustomerRepo, HasIdNeedsTypeAndNonEmptyNumber) {
  using db::IDType;
  struct Case {
    std::optional<IDType> type;
    std::optional<std::string> number;
    bool expect;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "D123", false},
                                         {IDType::passport, std::nullopt, false},
                                         {IDType::passport, "", false},
                                         {IDType::passport, " ", true},
                                         {IDType::drivers_license, "D123", true}}) {
    db::Customer row{.first_name = "A", .last_name = "B", .id_type = c.type, .id_number = c.number};
    EXPECT_EQ(customer_repo::customer_has_id(&row), c.expect);
  }
  EXPECT_FALSE(customer_repo::customer_has_id(static_cast<const db::Customer*>(nullptr)));
}

TEST_F(CustomerRepo, CreateStoresValuesUnchanged) {
  auto c = customer_repo::create_customer({.first_name = "  Ann ",
                                           .last_name = "Lee",
                                           .date_of_birth = at("1990-01-05T00:00:00"),
                                           .id_type = db::IDType::state_id,
                                           .id_number = "S-1"});
  EXPECT_GT(c.id, 0);
  EXPECT_EQ(c.first_name, "  Ann ");
  EXPECT_EQ(c.date_of_birth, at("1990-01-05T00:00:00"));
  EXPECT_EQ(c.id_type, db::IDType::state_id);
  EXPECT_EQ(c.is_banned, false);
  EXPECT_TRUE(c.created_at.has_value());
}

TEST_F(CustomerRepo, UpdateSetsKnownColumnsAndSkipsOthers) {
  auto c = customer_repo::create_customer(
      {.first_name = "Ann", .last_name = "Lee", .phone = "555", .email = "a@b.c"});
  auto updated = customer_repo::update_customer(
      c.id, {{"phone", std::string("777")}, {"nickname", std::string("Annie")},
             {"email", nullptr}, {"is_vip", true}, {"id_type", db::IDType::passport}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->phone, "777");
  EXPECT_EQ(updated->email, std::nullopt);
  EXPECT_TRUE(updated->is_vip);
  EXPECT_EQ(updated->id_type, db::IDType::passport);
  EXPECT_GE(*updated->updated_at, *c.updated_at);
}

TEST_F(CustomerRepo, BanIsPermanentAndMissingRowsWriteNothing) {
  auto c = customer("Ann", "Lee");
  EXPECT_EQ(customer_repo::ban_customer(c.id)->is_banned, true);
  EXPECT_EQ(customer_repo::ban_customer(c.id)->is_banned, true);
  EXPECT_EQ(customer_repo::list_customers().size(), 1u);  // banned customers stay listed

  EXPECT_FALSE(customer_repo::get_customer_by_id(9999));
  EXPECT_FALSE(customer_repo::ban_customer(9999));
  EXPECT_FALSE(customer_repo::update_customer(9999, {{"phone", std::string("1")}}));
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
}

}  // namespace
}  // namespace corvance
