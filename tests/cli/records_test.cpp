// halvek's command tree, customers, items and employees, run as a process.
#include <gtest/gtest.h>

#include <thread>

#include "cli/halvek_run.h"
#include "db/repository/customer_repo.h"
#include "db/repository/employee_repo.h"
#include "db/repository/item_repo.h"
#include "support/lock_wait.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

class HalvekRecords : public DbTest {};

TEST_F(HalvekRecords, HelpListsGroupsInNameOrderAndEachGroupHasItsOwn) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    CliRun r = halvek(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Corvance - Command Line Interface"));
    std::size_t last = 0;
    for (const char* name : {"buy", "customer", "drawer", "employee", "item", "leads", "loan", "migrate", "sale", "spot", "txn"}) {
      const std::size_t at = r.out.find(std::string("  ") + name);
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, last) << name;
      last = at;
    }
  }
  const std::pair<const char*, const char*> groups[] = {
      {"customer", "Manage customers."}, {"item", "Manage inventory items."},
      {"loan", "Manage pawn loans."}, {"employee", "Manage employees."},
      {"drawer", "Manage cash drawer sessions."}, {"leads", "LEADS Online compliance reporting."},
      {"spot", "Spot price fetching and buy price calculation."},
      {"buy", "Record outright buy transactions."}, {"sale", "Record retail sale transactions."},
      {"txn", "View transaction history."},
      {"migrate", "Import a shop's existing data from a Bravo/PawnMaster CSV export."}};
  for (const auto& [name, help] : groups) {
    for (const auto& args : {std::vector<std::string>{name, "--help"}, std::vector<std::string>{name}}) {
      CliRun r = halvek(args);
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_TRUE(has(r.out, help)) << name << r.out;
    }
  }
  // The spot prices' help names the source the server uses.
  EXPECT_TRUE(has(halvek({"spot", "fetch", "--help"}).out, "GoldAPI"));
}

TEST_F(HalvekRecords, ParserRefusesBadCommandLinesBeforeAnythingRuns) {
  const std::vector<std::vector<std::string>> bad = {
      {"nosuch"}, {"loan", "renew", "abc"}, {"customer", "search", "ann", "lee"},
      {"customer", "get"}, {"item", "get", "1.5"}, {"txn", "list", "--type"}};
  for (const auto& args : bad) {
    CliRun r = halvek(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
  EXPECT_EQ(halvek({"customer", "search", "ann lee"}).status, 0);
}

TEST_F(HalvekRecords, CustomerCreateAsksForEveryMissingOptionAndStoresBlanksAsAbsent) {
  // An empty answer at "First name" is asked again; the rest take defaults.
  CliRun r = halvek({"customer", "create", "--last", "Lee"}, "\nAnn\n\n\n\n\n\n\n\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "First name: First name: Phone number: Address: City: State (2 letter) [MI]: "
                         "ZIP code: Date of birth (YYYY-MM-DD): ID type (drivers_license/state_id/"
                         "passport/military_id/other) [drivers_license]: ID number: ID issuing "
                         "state [MI]: Notes: "))
      << r.out;
  EXPECT_TRUE(has(r.out, "✓ Customer created: ["));
  auto all = customer_repo::search_customers("Ann Lee");
  ASSERT_EQ(all.size(), 1u);
  const auto& c = all[0];
  EXPECT_FALSE(c.phone || c.address || c.city || c.zip_code || c.id_number || c.notes ||
               c.date_of_birth);
  EXPECT_EQ(c.state, "MI");
  EXPECT_EQ(c.id_state, "MI");
  EXPECT_EQ(c.id_type, db::IDType::drivers_license);

  CliRun got = halvek({"customer", "get", std::to_string(c.id)});
  EXPECT_TRUE(has(got.out, "Address:  -, -, MI -\n")) << got.out;
  EXPECT_TRUE(has(got.out, "Banned:   False"));

  CliRun ban = halvek({"customer", "ban", std::to_string(c.id)});
  EXPECT_EQ(ban.status, 0);
  EXPECT_TRUE(has(ban.out, "✓ Customer [" + std::to_string(c.id) + "] Ann Lee has been banned."));
  EXPECT_TRUE(customer_repo::get_customer_by_id(c.id)->is_banned.value_or(false));
  EXPECT_TRUE(has(halvek({"customer", "list"}).out, "Lee, Ann | - | BANNED"));
}

TEST_F(HalvekRecords, CustomerRefusalsExitNonZeroAndStoreNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"--dob", "1980-02-30", "--id-type", "Passport"}, "Invalid date format. Use YYYY-MM-DD."},
      {{"--dob", "02/03/1980"}, "Invalid date format. Use YYYY-MM-DD."},
      {{"--id-type", "Passport"}, "Invalid ID type: Passport"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"customer", "create", "--first", "Bo", "--last", "Refused"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CliRun r = halvek(args, std::string(20, '\n'));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out.substr(r.out.size() - c.message.size() - 1), c.message + "\n") << r.out;
  }
  EXPECT_TRUE(customer_repo::search_customers("Refused").empty());
  CliRun missing = halvek({"customer", "get", "999999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "No customer found with ID 999999\n");
  CliRun ok = halvek({"customer", "create", "--first", "Bo", "--last", "Dated", "--dob", "1980-2-3"},
                  std::string(20, '\n'));
  ASSERT_EQ(ok.status, 0);
  EXPECT_TRUE(has(halvek({"customer", "search", "dated"}).out, "Bo Dated"));
}

TEST_F(HalvekRecords, ItemCreateGetAndList) {
  CliRun r = halvek({"item", "create", "--desc", "Drill", "--weight", "-3"}, std::string(20, '\n'));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "| Status: available"));
  auto items = item_repo::list_items_by_status(db::ItemStatus::available);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].category, db::ItemCategory::other);
  EXPECT_EQ(items[0].condition, db::ItemCondition::good);
  EXPECT_FALSE(items[0].weight_grams || items[0].purity || items[0].serial_number);
  CliRun got = halvek({"item", "get", std::to_string(items[0].id)});
  for (const char* line : {"Weight:      - g\n", "Purity:      -\n", "Cost basis:  $-\n", "Asking:      $-\n"})
    EXPECT_TRUE(has(got.out, line)) << line << got.out;

  EXPECT_EQ(halvek({"item", "create", "--desc", "Ring", "--weight", "12.5", "--purity", "0.585",
                    "--cost", "-5", "--condition", "open_box"},
                   std::string(20, '\n'))
                .status,
            0);
  EXPECT_TRUE(has(halvek({"item", "list"}).out, "2 item(s) [available]:"));
  CliRun ring = halvek({"item", "get", std::to_string(items[0].id + 1)});
  EXPECT_TRUE(has(ring.out, "Weight:      12.5000 g"));
  EXPECT_TRUE(has(ring.out, "Cost basis:  $-5.00"));

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case refusals[] = {
      {{"item", "create", "--desc", "X", "--category", "Jewelry", "--condition", "Good"},
       "Invalid category: Jewelry\n"},
      {{"item", "create", "--desc", "X", "--condition", "Good"}, "Invalid condition: Good\n"},
      {{"item", "list", "--status", "Sold"}, "Invalid status: Sold\n"},
      {{"item", "get", "424242"}, "No item found with ID 424242\n"},
  };
  for (const auto& c : refusals) {
    CliRun rr = halvek(c.args, std::string(20, '\n'));
    EXPECT_EQ(rr.status, 1) << c.out;
    EXPECT_TRUE(rr.out.ends_with(c.out)) << rr.out;
  }
  CliRun bad_cost = halvek({"item", "create", "--desc", "X", "--cost", "abc"}, std::string(20, '\n'));
  EXPECT_NE(bad_cost.status, 0);
  EXPECT_TRUE(has(bad_cost.err, "abc"));
  EXPECT_EQ(item_repo::list_items().size(), 2u);
  EXPECT_EQ(halvek({"item", "list", "--status", "sold"}).out, "No items with status 'sold'.\n");
}

TEST_F(HalvekRecords, EmployeePinsAreCheckedAndNeverShown) {
  // Two different answers ask both questions again.
  CliRun r = halvek({"employee", "create", "--first", "Dee", "--last", "Ng", "--role", "manager"},
                 "1234\n4321\n1234\n1234\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Error: The two entered values do not match."));
  EXPECT_TRUE(has(r.out, "| Role: manager"));
  EXPECT_FALSE(has(r.out, "1234"));
  auto dee = employee_repo::list_employees();
  long long id = 0;
  for (const auto& e : dee)
    if (e.last_name == "Ng") id = e.id;
  ASSERT_GT(id, 0);
  const std::string sid = std::to_string(id);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case refusals[] = {
      {{"employee", "create", "--first", "A", "--last", "B", "--pin", "12a4", "--role", "Admin"},
       "PIN must be exactly 4 digits.\n"},
      {{"employee", "create", "--first", "A", "--last", "B", "--pin", "0001", "--role", "Admin"},
       "Invalid role: Admin\n"},
      {{"employee", "create", "--first", "A", "--last", "B", "--pin", "1234", "--role", "associate"},
       "That PIN is already used by another active employee. Choose a different one.\n"},
      {{"employee", "verify", sid, "--pin", "9999"}, "✗ Invalid PIN or employee not found.\n"},
      {{"employee", "change-pin", sid, "--old-pin", "1234", "--new-pin", "12"},
       "New PIN must be exactly 4 digits.\n"},
      {{"employee", "change-pin", sid, "--old-pin", "0000", "--new-pin", "5555"},
       "✗ Failed. Check employee ID and current PIN.\n"},
      {{"employee", "deactivate", "987654"}, "No employee found with ID 987654\n"},
  };
  for (const auto& c : refusals) {
    CliRun rr = halvek(c.args);
    EXPECT_EQ(rr.status, 1) << c.out;
    EXPECT_EQ(rr.out, c.out);
  }
  EXPECT_EQ(halvek({"employee", "verify", sid}, "1234\n").out,
            "PIN: ✓ PIN verified for [" + sid + "] Dee Ng\n");
  EXPECT_EQ(halvek({"employee", "change-pin", sid, "--old-pin", "1234", "--new-pin", "1234"}).status, 0);
  EXPECT_EQ(halvek({"employee", "deactivate", sid}).out, "✓ Employee [" + sid + "] Dee Ng deactivated.\n");
  EXPECT_TRUE(has(halvek({"employee", "list"}).out, "Ng, Dee | manager | inactive"));
  // A deactivated employee's PIN no longer verifies and is free again.
  EXPECT_EQ(halvek({"employee", "verify", sid, "--pin", "1234"}).status, 1);
  EXPECT_EQ(halvek({"employee", "create", "--first", "Eve", "--last", "Ko", "--pin", "1234"}, "\n").status, 0);
}

// The tool takes the PINs the API takes: four digits of any script. An
// employee made with Arabic-Indic digits signs in with them through the
// API; the PINs the API refuses, the tool refuses.
TEST_F(HalvekRecords, EmployeeCreateTakesThePinsTheApiTakes) {
  const std::string arabic = "\xD9\xA4\xD9\xA7\xD9\xA1\xD9\xA9";  // ٤٧١٩
  CliRun made = halvek({"employee", "create", "--first", "Rana", "--last", "Haddad", "--pin", arabic, "--role",
                        "associate"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_TRUE(has(made.out, "Rana Haddad | Role: associate")) << made.out;
  testing::TestClient api;
  const auto signed_in = api.post("/api/employees/authenticate", {{"pin", arabic}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.json()["employee"]["last_name"], "Haddad");
  CliRun changed = halvek({"employee", "change-pin", std::to_string(signed_in.json()["employee"]["id"].get<long long>()),
                           "--old-pin", arabic, "--new-pin", "\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98"});
  EXPECT_EQ(changed.status, 0) << changed.out;  // fullwidth ５６７８
  for (const std::string& bad : {std::string("\xD9\xA4\xD9\xA7\xD9\xA1"), std::string("\xD9\xA4\xD9\xA7\xD9\xA1x"),
                                std::string("12 4")}) {
    CliRun r = halvek({"employee", "create", "--first", "A", "--last", "B", "--pin", bad, "--role", "associate"});
    EXPECT_EQ(r.out, "PIN must be exactly 4 digits.\n") << bad;
  }
}

// A PIN another employee takes while the tool's write waits: the test holds
// the PIN lock, lets halvek pass its early check and queue behind it, gives
// the PIN away, then releases. The tool refuses and writes nothing.
TEST_F(HalvekRecords, APinTakenWhileTheToolWaitedIsRefused) {
  const auto fay =
      employee_repo::create_employee({"Fay", "Pin", "2468", db::EmployeeRole::associate});
  const std::string sid = std::to_string(fay.id);
  struct Race {
    std::vector<std::string> args;
    std::string pin;
  };
  const Race races[] = {
      {{"employee", "create", "--first", "Gus", "--last", "Race", "--pin", "7531", "--role",
        "associate"},
       "7531"},
      {{"employee", "change-pin", sid, "--old-pin", "2468", "--new-pin", "8642"}, "8642"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.pin);
    db::Session holder;
    holder.exec("SELECT pg_advisory_xact_lock($1)", employee_repo::kPinLockKey);
    CliRun run;
    std::thread tool([&] { run = halvek(race.args); });
    const bool queued = wait_for_advisory_waiter();
    const auto rival = employee_repo::create_employee(
        {"Rival", race.pin, race.pin, db::EmployeeRole::associate}, &holder);
    tool.join();
    EXPECT_TRUE(queued) << "halvek never waited for the PIN lock";
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, std::string(employee_repo::kPinTaken) + "\n");
    EXPECT_EQ(employee_repo::authenticate(race.pin)->id, rival.id);
  }
  EXPECT_TRUE(employee_repo::verify_pin(fay.id, "2468"));
  for (const auto& e : employee_repo::list_employees()) EXPECT_NE(e.first_name, "Gus");
}

}  // namespace
}  // namespace corvance::testing
