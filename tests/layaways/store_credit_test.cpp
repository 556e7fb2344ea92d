// The store-credit ledger and its routes: rounding, the overdraw refusal, the
// walk-in rule, history with running balances, the caller's-session rules,
// and who may grant or adjust.
#include <gtest/gtest.h>

#include "db/repository/customer_repo.h"
#include "db/repository/store_credit_repo.h"
#include "layaways/fixtures.h"
#include "support/answer_check.h"
#include "support/route_case.h"

namespace corvance {
namespace {

using namespace layaway_test;
namespace scr = store_credit_repo;

// Exercises the store-credit ledger first through direct scr calls and then through the routes.
// The ledger holds signed entries: an issue adds a positive one, a spend a negative one, and the
// balance is their sum. The route tests mostly seed credit with scr and then compare answers with
// the ledger and, for issues and adjustments, with the audit rows. Refusals are checked for
// leaving the balance and the audit trail as they were.
class StoreCredit : public ShopCounter {};

TEST_F(StoreCredit, IssueRoundsToTheEvenCentAndRefusesNothing) {
  // Both amounts are exact ties between two cents and go to the even one: 10.005 down to 10.00,
  // 10.015 up to 10.02.
  EXPECT_EQ(scr::issue({.customer_id = cust.id, .amount = Decimal("10.005")}).amount, Decimal("10.00"));
  EXPECT_EQ(scr::issue({.customer_id = cust.id, .amount = Decimal("10.015")}).amount, Decimal("10.02"));
  // 0.005 is a tie as well and goes to 0.00, so it is refused like zero itself. The check has to
  // follow the rounding.
  for (const char* tiny : {"0.005", "0.004", "0", "-3"}) {
    try {
      // An unknown customer too: the amount is checked first.
      scr::issue({.customer_id = 999999, .amount = Decimal(tiny)});
      // Reached only if issue returned normally, so a missing refusal fails and names the amount.
      ADD_FAILURE() << tiny;
    } catch (const DomainError& e) {
      EXPECT_STREQ(e.what(), "Store credit issued must be greater than zero.");
    }
  }
  EXPECT_EQ(scr::balance(cust.id), Decimal("20.02"));
}

TEST_F(StoreCredit, SpendNeverGoesBelowZero) {
  // The specific type is caught, so any other exception fails the test.
  try {
    scr::spend({.customer_id = cust.id, .amount = Decimal(5)});
    ADD_FAILURE();
  } catch (const scr::InsufficientCredit& e) {
    EXPECT_STREQ(e.what(), "Store credit balance is $0.00; this would spend $5.00.");
  }
  scr::issue({.customer_id = cust.id, .amount = Decimal(25)});
  try {
    // One cent above the balance is refused, while the full 25 further down is accepted and leaves
    // exactly zero.
    scr::spend({.customer_id = cust.id, .amount = Decimal("25.01")});
    ADD_FAILURE();
  } catch (const scr::InsufficientCredit& e) {
    EXPECT_STREQ(e.what(), "Store credit balance is $25.00; this would spend $25.01.");
  }
  // A spend is stored with its sign turned, so letting a negative amount through would add credit.
  EXPECT_THROW(scr::spend({.customer_id = cust.id, .amount = Decimal(-5)}), DomainError);
  // The caller passes a positive amount, and the returned entry carries it as negative.
  EXPECT_EQ(scr::spend({.customer_id = cust.id, .amount = Decimal(25)}).amount, Decimal("-25.00"));
  EXPECT_EQ(scr::balance(cust.id), Decimal("0.00"));
}

TEST_F(StoreCredit, WalkInGetsNoCredit) {
  const auto walkin = customer_repo::get_or_create_walkin();
  EXPECT_THROW(scr::issue({.customer_id = walkin.id, .amount = Decimal(5)}), DomainError);
  // The walk-in can never be issued credit, so a spend meets an empty balance and gets the
  // overdraw error.
  EXPECT_THROW(scr::spend({.customer_id = walkin.id, .amount = Decimal(5)}), scr::InsufficientCredit);
  // The amount is valid this time, so the call gets past the amount check and fails on the unknown
  // customer.
  EXPECT_THROW(scr::issue({.customer_id = 999999, .amount = Decimal(5)}), DomainError);
}

TEST_F(StoreCredit, HistoryNewestFirstWithRunningBalance) {
  EXPECT_TRUE(scr::history(cust.id).empty());
  scr::issue({.customer_id = cust.id, .amount = Decimal(50)});
  scr::spend({.customer_id = cust.id, .amount = Decimal(20)});
  // The three entries run 50, then 50 - 20 = 30, then 30 + 5 = 35.
  scr::issue({.customer_id = cust.id, .amount = Decimal(5), .reason = "adjustment"});
  const auto h = scr::history(cust.id);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].entry.amount, Decimal("5.00"));
  // Each running balance is the one right after its own entry, counted from the oldest, so the
  // newest entry shows the current balance.
  EXPECT_EQ(h[0].balance_after, Decimal("35.00"));
  EXPECT_EQ(h[1].entry.amount, Decimal("-20.00"));
  // No reason was passed: a spend falls back to "sale" and an issue to "manual".
  EXPECT_EQ(h[1].entry.reason, "sale");
  EXPECT_EQ(h[2].balance_after, Decimal("50.00"));
  EXPECT_EQ(h[2].entry.reason, "manual");
  // Only this customer holds credit here, so the shop-wide total equals their balance.
  EXPECT_EQ(scr::outstanding_total(), Decimal("35.00"));
}

TEST_F(StoreCredit, CallersSessionSpendRollsBackIssueCommits) {
  scr::issue({.customer_id = cust.id, .amount = Decimal(30)});
  {
    db::Session s;
    // Given a session, spend leaves the commit to the caller, so the credit and whatever it pays
    // for can succeed or fail together. Here nobody commits.
    scr::spend({.customer_id = cust.id, .amount = Decimal(10)}, &s);
    // The balance must be read through the same session to see the uncommitted entry: 30 - 10 =
    // 20.
    EXPECT_EQ(scr::balance(cust.id, &s), Decimal("20.00"));  // counted inside the session
  }  // rolled back
  EXPECT_EQ(scr::balance(cust.id), Decimal("30.00"));
  {
    db::Session s;
    // An issue commits even on a session passed in, so dropping the session does not undo it: 30 +
    // 1 = 31. A caller must not count on rolling an issue back.
    scr::issue({.customer_id = cust.id, .amount = Decimal(1)}, &s);
  }
  EXPECT_EQ(scr::balance(cust.id), Decimal("31.00"));
}

// Adds the routes to the ledger tests: the manager's client issues and adjusts, and the clerk's
// reads.
class StoreCreditApi : public ShopCounterApi {
 protected:
  // With no tail this is the customer's history; "/issue" and "/adjust" are the tails that change
  // the balance.
  std::string path(long long id, const std::string& tail = "") {
    return "/api/store-credit/" + std::to_string(id) + tail;
  }
};

TEST_F(StoreCreditApi, IssueAndAdjustWithAudit) {
  // Seeded through scr, which writes no audit row. That is why four entries are expected below but
  // only two issue audits.
  scr::issue({.customer_id = cust.id, .amount = Decimal(15)});
  auto r = as_manager_.post(path(cust.id, "/issue"), {{"amount", 25}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["balance"], 40.0);
  EXPECT_TRUE(r.json()["entry_id"].is_number_integer());
  // An empty reason is accepted and stored as the default, which the "manual" check on the entries
  // confirms further down.
  r = as_manager_.post(path(cust.id, "/issue"), {{"amount", 5}, {"reason", ""}, {"notes", "Goodwill"}});
  EXPECT_EQ(r.json()["balance"], 45.0);
  // A negative adjustment goes through the spend rules, and taking the whole 45 is allowed. The
  // answer holds the balance alone, without the entry_id an issue returns.
  r = as_manager_.post(path(cust.id, "/adjust"), {{"amount", -45}, {"notes", "Typo fix"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"balance", 0}}));

  auto issued = audits("store_credit.issue");
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].detail, "Issued $25.00 store credit; balance now $40.00");
  // The escaped bytes are a UTF-8 em dash. It and the notes appear only when notes were given, as
  // the first audit shows.
  EXPECT_EQ(issued[1].detail, "Issued $5.00 store credit \xE2\x80\x94 Goodwill; balance now $45.00");
  EXPECT_EQ(issued[0].employee_id, manager_.employee.id);
  auto adjusted = audits("store_credit.adjust");
  ASSERT_EQ(adjusted.size(), 1u);
  EXPECT_EQ(adjusted[0].detail,
            "Adjusted store credit by $-45.00 \xE2\x80\x94 Typo fix; balance now $0.00");

  r = as_clerk_.get(path(cust.id));
  ASSERT_EQ(r.status, 200);
  // The seed, two issues and one adjustment make four. Newest first, index 1 is the issue of 5
  // that was sent with an empty reason.
  EXPECT_EQ(r.json()["entries"].size(), 4u);
  EXPECT_EQ(r.json()["entries"][1]["reason"], "manual");
  EXPECT_EQ(as_clerk_.get("/api/store-credit").json(), Json({{"outstanding", 0}}));
}

TEST_F(StoreCreditApi, Refusals) {
  scr::issue({.customer_id = cust.id, .amount = Decimal(20)});
  const auto walkin = customer_repo::get_or_create_walkin();
  // Order matters in several rows. Blank notes win over a zero amount, and -0.0 counts as zero.
  // 0.004 and -0.004 pass that zero check but round to nothing, so the ledger refuses them in its
  // own words for issue and spend. Missing or null notes are a 422, blank ones a 400. An unknown
  // customer is a 404 when read but a 400 when issued to. The 41-character reason is one over the
  // limit.
  const testing::RouteCase cases[] = {
      {&anonymous_, "GET", "/api/store-credit", nullptr, 401, "Not authenticated"},
      {&as_clerk_, "POST", path(cust.id, "/issue"), {{"amount", 5}}, 403,
       "Manager or admin access required"},
      {&as_clerk_, "POST", path(cust.id, "/adjust"), {{"amount", 5}, {"notes", "x"}}, 403,
       "Manager or admin access required"},
      {&as_clerk_, "GET", path(999999), nullptr, 404, "Customer not found"},
      {&as_clerk_, "GET", "/api/store-credit/abc", nullptr, 422, ""},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", 5}}, 422, ""},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", 5}, {"notes", nullptr}}, 422, ""},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", 0}, {"notes", "  "}}, 400,
       "An adjustment needs a reason."},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", -0.0}, {"notes", "x"}}, 400,
       "Adjustment cannot be zero."},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", 0.004}, {"notes", "x"}}, 400,
       "Store credit issued must be greater than zero."},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", -0.004}, {"notes", "x"}}, 400,
       "Store credit spent must be greater than zero."},
      {&as_manager_, "POST", path(cust.id, "/adjust"), {{"amount", -30}, {"notes", "x"}}, 400,
       "Store credit balance is $20.00; this would spend $30.00."},
      {&as_manager_, "POST", path(999999, "/issue"), {{"amount", 5}}, 400, "Customer not found."},
      {&as_manager_, "POST", path(walkin.id, "/issue"), {{"amount", 5}}, 400,
       "Store credit cannot be issued to the anonymous walk-in customer."},
      {&as_manager_, "POST", path(cust.id, "/issue"), {{"amount", 5}, {"reason", std::string(41, 'r')}},
       400, "The reason must be at most 40 characters."},
      {&as_manager_, "POST", path(cust.id, "/issue"), {{"amount", 1e9}}, 400,
       "Store credit amounts must be below $100,000,000.00."},
  };
  for (const auto& c : cases) testing::expect_route(c);
  // Nothing refused left a trace.
  EXPECT_EQ(scr::balance(cust.id), Decimal("20.00"));
  // An audit row may appear only for a change that went through, so both trails must be empty.
  EXPECT_TRUE(audits("store_credit.issue").empty());
  EXPECT_TRUE(audits("store_credit.adjust").empty());
  // The walk-in cannot receive credit, but the history can still be read.
  EXPECT_EQ(as_clerk_.get(path(walkin.id)).status, 200);
}

// The history is written as it is read, newest first a page at a time,
// each running balance summed by the database: its bytes read as the
// answer built whole wrote them (key order, money as numbers, text
// escaped), and over pages every entry and running balance is the
// ledger's.
TEST_F(StoreCreditApi, TheHistoryReadsAsItDidAcrossPages) {
  // Each entry covers something different: an employee id here, then notes with quotes, accented
  // letters and a newline, then an explicit reason. The balances run 50.00, 29.75 and 30.25.
  scr::issue({.customer_id = cust.id, .amount = Decimal("50"), .employee_id = clerk.id});
  scr::spend({.customer_id = cust.id, .amount = Decimal("20.25"), .notes = "Ring \"A\" \xC3\xA9t\xC3\xA9\n"});
  scr::issue({.customer_id = cust.id, .amount = Decimal("0.5"), .reason = "adjustment"});
  const auto h = scr::history(cust.id);
  ASSERT_EQ(h.size(), 3u);
  auto r = as_clerk_.get(path(cust.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = [&](std::size_t i) { return std::to_string(h[i].entry.id); };
  // The time is taken from the answer itself, so the comparison below fixes its place and quoting,
  // not its value.
  const auto at = [&](std::size_t i) { return r.json()["entries"][i]["created_at"].get<std::string>(); };
  // Bytes are compared because parsing would hide the differences that matter: key order, 50.0
  // keeping its decimal, and escaped quotes and newlines beside unescaped accented letters.
  EXPECT_EQ(r.body, R"({"customer_id":)" + std::to_string(cust.id) + R"(,"balance":30.25,"entries":[)" +
                        R"({"id":)" + id(0) + R"(,"amount":0.5,"balance_after":30.25,"reason":"adjustment","notes":null,)" +
                        R"("employee_id":null,"transaction_id":null,"created_at":")" + at(0) + R"("},)" +
                        R"({"id":)" + id(1) + R"(,"amount":-20.25,"balance_after":29.75,"reason":"sale",)" +
                        R"("notes":"Ring \"A\" )" "\xC3\xA9t\xC3\xA9" R"(\n","employee_id":null,"transaction_id":null,"created_at":")" + at(1) + R"("},)" +
                        R"({"id":)" + id(2) + R"(,"amount":50.0,"balance_after":50.0,"reason":"manual","notes":null,)" +
                        R"("employee_id":)" + std::to_string(clerk.id) + R"(,"transaction_id":null,"created_at":")" + at(2) + R"("}]})");

  // Every third pass spends, which makes 67 spends and 133 issues. The first pass is a spend and
  // is covered by the 30.25 already there. The 3000-character notes swell the answer to about
  // 400,000 characters, so it is long as well as many-rowed.
  for (int i = 0; i < 200; ++i) {
    if (i % 3) scr::issue({.customer_id = cust.id, .amount = Decimal("7.35"), .notes = std::string(3000, 'n')});
    else scr::spend({.customer_id = cust.id, .amount = Decimal("1.10")});
  }
  const auto all = scr::history(cust.id);
  r = as_clerk_.get(path(cust.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json entries = r.json()["entries"];
  // Fatal on purpose, since the loop indexes both lists with the same counter. With the first
  // three entries there should be 203.
  ASSERT_EQ(entries.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(entries[i]["id"], all[i].entry.id) << i;
    // The number is read back from its JSON text and cut to cents, which compares money as
    // decimals and not as doubles.
    EXPECT_EQ(Decimal(entries[i]["balance_after"].dump()).quantize(2), all[i].balance_after.quantize(2)) << i;
  }
  EXPECT_EQ(Decimal(r.json()["balance"].dump()).quantize(2), scr::balance(cust.id));
}

// The store-credit answers match their described schemas, an entry with
// every member set among them.
TEST_F(StoreCreditApi, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_clerk_);
  // Read before any credit exists, so the schema is checked against an empty history here and a
  // filled one at the end.
  check.add("GET", "/api/store-credit/{customer_id}", as_clerk_.get(path(cust.id)));
  check.add("POST", "/api/store-credit/{customer_id}/issue",
            as_manager_.post(path(cust.id, "/issue"), {{"amount", 12.5}, {"notes", "Goodwill"}}));
  check.add("POST", "/api/store-credit/{customer_id}/adjust",
            as_manager_.post(path(cust.id, "/adjust"), {{"amount", -2.5}, {"notes", "Fix"}}));
  // A spend through scr can carry an employee id, and 12.50 - 2.50 = 10.00 is left to cover it.
  scr::spend({.customer_id = cust.id, .amount = Decimal(1), .employee_id = clerk.id});
  check.add("GET", "/api/store-credit/{customer_id}", as_clerk_.get(path(cust.id)));
  check.add("GET", "/api/store-credit", as_clerk_.get("/api/store-credit"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
