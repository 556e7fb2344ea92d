// Police holds: placing, extending, and the three outcomes (reclaim at cost,
// court release, clear after vesting).
#include <gtest/gtest.h>

#include "db/repository/settings_repo.h"
#include "items/fixtures.h"

namespace corvance {
namespace {

using namespace items_test;

// held() stores items already under a police hold with any expiry, past, future or none, so the
// tests can reach each stage without waiting. clerk_ places and extends holds, boss_ carries out
// the outcomes, and each step is checked in the row, the audit events and, for a reclaim, the
// transactions. path() already includes "/police-hold"; a tail adds the action.
class PoliceHold : public ItemsApiDb {
 protected:
  static std::string path(long long id, const std::string& tail = "") {
    return "/api/items/" + std::to_string(id) + "/police-hold" + tail;
  }
  // The audit texts name days in UTC, so expected days must be derived in UTC too.
  static std::string day_of(Timestamp t) { return to_iso(utc_date(t)); }
  static Timestamp days_from(Timestamp t, int days) { return t + std::chrono::days(days); }
  // The quantity of 3 lets the reclaim test tell the item's own count from the quantity on the
  // sale.
  long long held(std::optional<Timestamp> until, std::optional<Decimal> cost = std::nullopt) {
    return item({.description = "Bike", .cost_basis = cost, .quantity = 3, .is_stackable = true,
                 .status = ItemStatus::police_hold, .police_hold_until = until,
                 .police_hold_reason = "Case 7"})
        .id;
  }
};

TEST_F(PoliceHold, StartHoldsForTheDaysGivenOrNinety) {
  // An item on layaway can be put on hold as well, not just an available one.
  const long long id = item({.description = "Ring", .status = ItemStatus::on_layaway}).id;
  // The route reads its own clock, so the expiry is checked to lie between 90 days from before the
  // call and 90 days from after it.
  const Timestamp t0 = utc_now();
  auto r = clerk_.post(path(id), Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Item i = reread(id);
  EXPECT_EQ(i.status, ItemStatus::police_hold);
  EXPECT_FALSE(i.police_hold_reason.has_value());
  EXPECT_GE(*i.police_hold_until, days_from(t0, 90));
  EXPECT_LE(*i.police_hold_until, days_from(utc_now(), 90));
  auto events = audits("item.police_hold");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Police hold placed (90d, until " + day_of(*i.police_hold_until) + ")");
  EXPECT_EQ(events[0].employee_id, associate_.employee.id);

  // Afresh on a held item: the days count from now, the reason is replaced.
  for (auto [days, expected] : {std::pair{-5, 90}, {0, 90}, {30, 30}}) {
    // Zero and negative days fall back to 90, and 30 is taken as given. The one-day window below
    // also shows that a new hold starts over: 30 days added to the earlier 90 would land far
    // outside it.
    clerk_.post(path(id), {{"days", days}, {"reason", "  Det. Ames  "}});
    i = reread(id);
    EXPECT_LE(*i.police_hold_until, days_from(utc_now(), expected)) << days;
    EXPECT_GT(*i.police_hold_until, days_from(utc_now(), expected - 1)) << days;
    EXPECT_EQ(i.police_hold_reason, "Det. Ames");
  }
  // The last round gave 30 days and a reason, which is trimmed and follows an em dash, written
  // here as its UTF-8 bytes.
  EXPECT_EQ(audits("item.police_hold").back().detail,
            "Police hold placed (30d, until " + day_of(*i.police_hold_until) +
                ") \xE2\x80\x94 Det. Ames");
  // A reason of blanks and tabs counts as none and also removes the one stored before.
  clerk_.post(path(id), {{"reason", " \t "}});
  EXPECT_FALSE(reread(id).police_hold_reason.has_value());

  // Sold and returned items have left the shop: the hold is refused and the status stays as it
  // was.
  for (auto status : {ItemStatus::sold, ItemStatus::returned}) {
    const long long gone = item({.description = "x", .status = status}).id;
    auto bad = clerk_.post(path(gone), Json::object());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.detail(), "Item is no longer in inventory.");
    EXPECT_EQ(reread(gone).status, status);
  }
  EXPECT_EQ(clerk_.post(path(id + 1000), Json::object()).detail(), "Item not found");
}

TEST_F(PoliceHold, ExtendMovesTheExpiryByDateOrDays) {
  // A hold that ended 20 days ago tells the two ways of counting apart: 30 days from the old
  // expiry is 10 days from now, not 30.
  const Timestamp lapsed = days_from(utc_now(), -20);
  const long long id = held(lapsed);

  auto r = clerk_.post(path(id, "/extend"), {{"days", 30}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reread(id).police_hold_until, days_from(lapsed, 30));
  EXPECT_EQ(audits("item.police_hold_extend")[0].detail,
            "Police hold extended to " + day_of(days_from(lapsed, 30)));

  // When both are given, until wins over days. A month or day of one digit is accepted, and the
  // date means midnight at its start.
  clerk_.post(path(id, "/extend"), {{"until", "2020-2-3"}, {"days", 5}});
  EXPECT_EQ(reread(id).police_hold_until, *parse_timestamp("2020-02-03T00:00:00"));
  // A blank until counts as absent, so days applies: 3 February plus 5 days is 8 February.
  clerk_.post(path(id, "/extend"), {{"until", ""}, {"days", 5}});
  EXPECT_EQ(reread(id).police_hold_until, *parse_timestamp("2020-02-08T00:00:00"));

  // In turn: a day the calendar lacks, the wrong order, a trailing character and a month of three
  // digits.
  for (const char* bad_date : {"2023-02-30", "03-02-2024", "2024-1-2x", "2024-001-02"}) {
    auto bad = clerk_.post(path(id, "/extend"), {{"until", bad_date}});
    EXPECT_EQ(bad.status, 400) << bad_date;
    EXPECT_EQ(bad.detail(), "Invalid date \xE2\x80\x94 use YYYY-MM-DD.") << bad_date;
  }
  // Zero days is treated as no value given, not as an extension by nothing.
  EXPECT_EQ(clerk_.post(path(id, "/extend"), {{"days", 0}}).detail(), "Provide `days` or `until`.");
  EXPECT_EQ(reread(id).police_hold_until, *parse_timestamp("2020-02-08T00:00:00"));

  // With no expiry to count from, the days run from now.
  const long long no_expiry = held(std::nullopt);
  clerk_.post(path(no_expiry, "/extend"), {{"days", 3}});
  EXPECT_GT(*reread(no_expiry).police_hold_until, days_from(utc_now(), 2));

  const long long free = item({.description = "free"}).id;
  EXPECT_EQ(clerk_.post(path(free, "/extend"), {{"days", 3}}).detail(),
            "Item is not under a police hold.");
}

TEST_F(PoliceHold, OutcomesNeedAManagerAndAHeldItem) {
  const long long id = held(utc_now());
  for (const char* tail : {"/reclaim", "/court-release", "/clear"}) {
    EXPECT_EQ(clerk_.post(path(id, tail)).status, 403) << tail;
    // The clerk gets 403 for an unknown item too, so the role is checked before the item is looked
    // up; the manager is told that it does not exist.
    EXPECT_EQ(clerk_.post(path(id + 1000, tail)).status, 403) << tail;
    EXPECT_EQ(boss_.post(path(id + 1000, tail)).detail(), "Item not found") << tail;
  }
  const long long free = item({.description = "free"}).id;
  for (const char* tail : {"/reclaim", "/court-release", "/clear"})
    EXPECT_EQ(boss_.post(path(free, tail)).detail(), "Item is not under a police hold.") << tail;
}

TEST_F(PoliceHold, ClearWaitsForTheVestingMoment) {
  // Vesting comes ten days after the expiry, which puts it two seconds ahead of now. The first
  // request must arrive within that time to be refused.
  const Timestamp until = days_from(utc_now(), -10) + std::chrono::seconds(2);
  const long long id = held(until);
  auto early = boss_.post(path(id, "/clear"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.detail(), "Title hasn't vested yet \xE2\x80\x94 not until " +
                                day_of(days_from(until, 10)) +
                                " (hold expiration + 10-day court-extension window).");

  // Moves the hold back by the same two seconds instead of sleeping, so the vesting moment has
  // passed by the next call.
  exec("UPDATE items SET police_hold_until = police_hold_until - interval '2 seconds'");
  auto r = boss_.post(path(id, "/clear"));
  ASSERT_EQ(r.status, 200) << r.body;
  Item i = reread(id);
  EXPECT_EQ(i.status, ItemStatus::available);
  // Clearing wipes both hold fields, unlike reclaim and court release, which keep them on record.
  EXPECT_FALSE(i.police_hold_until || i.police_hold_reason);
  EXPECT_EQ(audits("item.police_hold_clear").size(), 1u);

  // A hold without an expiry has no vesting moment to wait for and can be cleared at once.
  const long long no_expiry = held(std::nullopt);
  EXPECT_EQ(boss_.post(path(no_expiry, "/clear")).status, 200);
}

// The hold kept no record of the status before it: clearing derives it
// from the item's other records, so a pledged item goes back into its loan
// (and stays unsellable) rather than onto the shelf.
TEST_F(PoliceHold, ClearingGivesBackTheStatusTheRecordsSay) {
  const auto owner = customer(db::Customer{.first_name = "Lou", .last_name = "Lender"});
  // A loan status to put on the item before clearing and the item status expected afterwards. A
  // null loan means that no loan is stored.
  struct Case {
    const char* loan;  // status of a loan on the item, or none
    ItemStatus after;
  };
  const Case cases[] = {{nullptr, ItemStatus::available},
                        {"open", ItemStatus::in_loan},
                        {"renewed", ItemStatus::in_loan},
                        {"redeemed", ItemStatus::available}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loan ? c.loan : "no loan");
    // A new item for each case keeps the loans apart. An expiry 20 days back is 10 days past
    // vesting, so clearing is allowed.
    const long long id = held(days_from(utc_now(), -20));
    if (c.loan)
      testing::committed(db::Loan{.customer_id = owner.id,
                                  .item_id = id,
                                  .principal = Decimal("40.00"),
                                  .due_at = utc_now(),
                                  .status = enum_parse<db::LoanStatus>(c.loan)});
    auto r = boss_.post(path(id, "/clear"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(reread(id).status, c.after);
  }
}

TEST_F(PoliceHold, ReclaimBooksOneCashSaleAtCostToTheWalkIn) {
  const long long id = held(utc_now(), Decimal("80.00"));
  // The shop requires an open drawer by default.
  auto refused = boss_.post(path(id, "/reclaim"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(),
            "No cash drawer is open. Open a register/drawer before recording transactions.");
  // The refusal must leave nothing half done: the item is still held and no sale is booked.
  EXPECT_EQ(reread(id).status, ItemStatus::police_hold);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);

  long long drawer = 0;
  {
    // The inner block ends this session before the request, and the commit is what makes the
    // drawer visible to the route's own connection.
    db::Session s;
    drawer = db::insert(s, db::CashDrawerSession{.employee_id = manager_.employee.id,
                                                 .opening_amount = Decimal(100)})
                 .id;
    s.commit();
  }
  auto r = boss_.post(path(id, "/reclaim"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["status"], "returned");
  // The item keeps its count of 3, while the sale below is one line for the cost of 80.00, not
  // three times that.
  EXPECT_EQ(j["quantity"], 3);
  EXPECT_EQ(j["police_hold_reason"], "Case 7");  // the hold stays on record
  EXPECT_NE(j["police_hold_until"], nullptr);

  db::Session s;
  auto sales = db::read_rows<db::Transaction>(s.exec("SELECT * FROM transactions"));
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].type, db::TransactionType::sale);
  EXPECT_EQ(sales[0].amount, Decimal("80.00"));
  EXPECT_EQ(sales[0].tender_type, db::TenderType::cash);
  // The sale is tied to the drawer opened above, so the cash counts towards it.
  EXPECT_EQ(sales[0].drawer_session_id, drawer);
  EXPECT_EQ(sales[0].employee_id, manager_.employee.id);
  EXPECT_EQ(sales[0].quantity, 1);
  EXPECT_EQ(sales[0].notes, "Police-hold reclaim at cost by rightful owner (item #" +
                                std::to_string(id) + ")");
  // The reclaimer is not recorded by name: the sale goes to the single customer marked is_system.
  auto walkin = s.exec("SELECT id FROM customers WHERE is_system");
  ASSERT_EQ(walkin.size(), 1u);
  EXPECT_EQ(sales[0].customer_id, walkin[0][0].int64());
  EXPECT_EQ(audits("item.police_hold_reclaim")[0].detail,
            "Owner reclaimed at cost ($80.00) \xE2\x80\x94 cash in, item returned");

  // The item is now "returned", so a second reclaim is refused and cannot book the cash twice.
  EXPECT_EQ(boss_.post(path(id, "/reclaim")).detail(), "Item is not under a police hold.");
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 1);
}

TEST_F(PoliceHold, ReclaimWithoutCostOrWithoutRequiredDrawer) {
  // No cost: no sale and no drawer check.
  const long long free_one = held(utc_now());
  ASSERT_EQ(boss_.post(path(free_one, "/reclaim")).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  // A missing cost is written as $0.00, in the same sentence as a paid reclaim.
  EXPECT_EQ(audits("item.police_hold_reclaim")[0].detail,
            "Owner reclaimed at cost ($0.00) \xE2\x80\x94 cash in, item returned");

  // The setting is kept as text. With it off, the sale goes through with no open drawer.
  settings_repo::set_setting("require_open_drawer", std::string("false"));
  const long long priced = held(utc_now(), Decimal("12.50"));
  ASSERT_EQ(boss_.post(path(priced, "/reclaim")).status, 200);
  db::Session s;
  auto sales = db::read_rows<db::Transaction>(s.exec("SELECT * FROM transactions"));
  // This one sale comes from the priced item, since the free one booked none.
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_FALSE(sales[0].drawer_session_id.has_value());
}

TEST_F(PoliceHold, CourtReleaseReturnsTheItemWithNoMoney) {
  // The item has a cost on purpose: without one, the absence of a transaction would prove nothing
  // about the court release.
  const long long id = held(utc_now(), Decimal("80.00"));
  auto r = boss_.post(path(id, "/court-release"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "returned");
  EXPECT_EQ(r.json()["police_hold_reason"], "Case 7");
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  EXPECT_EQ(audits("item.police_hold_release")[0].detail,
            "Court-ordered return to owner (no cost \xE2\x80\x94 shop write-off)");
  // The release changed the status to returned, so the item is no longer held and a repeat is
  // refused.
  EXPECT_EQ(boss_.post(path(id, "/court-release")).status, 400);
}

}  // namespace
}  // namespace corvance
