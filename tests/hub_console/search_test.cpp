// Company-wide searches, the activity feed, the audit trail and the
// one-line summaries.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "hub/audit.h"
#include "hub/console.h"

namespace corvance::testing {
namespace {

using SearchTest = ConsoleTest;

// Keeps the order of the list, so comparing the result checks the sorting as well as the matches.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"]);
  return out;
}

using V = std::vector<std::string>;

// The records differ in one respect each: g4 is sold, g5 is deleted, g2 has no acquisition date,
// g3 belongs to a revoked store, and c1 is a customer whose description would match the search.
TEST_F(SearchTest, Inventory) {
  std::string token = set_up();
  auto a = make_store(), b = make_store(true);  // b is revoked: its records still count
  auto item = [](const char* desc, const char* status, const char* acquired) {
    Json d{{"local_id", 1}, {"description", desc}, {"brand", nullptr}, {"status", status}, {"asking_price", "10.00"}};
    // Both branches are wrapped in Json because the conditional needs one common type; a null
    // pointer becomes a JSON null, not a string.
    d["acquired_at"] = acquired ? Json(acquired) : Json(nullptr);
    return d;
  };
  put_document(a.node.id, "item", "g1", item("Gold Ring", "available", "2025-01-03T10:00:00"));
  put_document(a.node.id, "item", "g2", item("Silver ring", "listed_ebay", nullptr));
  put_document(b.node.id, "item", "g3", item("Ring_box", "available", "2025-01-05T10:00:00"));
  put_document(a.node.id, "item", "g4", item("Ring light", "sold", "2025-01-04T10:00:00"));
  put_document(a.node.id, "item", "g5", item("Gone ring", "available", "2025-01-06T10:00:00"), true);
  put_document(a.node.id, "customer", "c1", {{"description", "ring"}});

  auto search = [&](const std::string& query) { return get("/api/hub/inventory" + query, token).json()["items"]; };
  EXPECT_EQ(ids(search("")), (V{"g3", "g1", "g2"}));  // for sale, newest first, no date last
  // An empty status lifts the for-sale filter, just as "all" does on the next line. The sold g4
  // then appears between g3 and g1 by its date, while the deleted g5 stays out.
  EXPECT_EQ(ids(search("?status=")), (V{"g3", "g4", "g1", "g2"}));
  // The query decodes to "RING" with spaces around it, so it matches only if it is trimmed and
  // case is ignored.
  EXPECT_EQ(ids(search("?status=all&q=%20%20RING%20")), (V{"g3", "g4", "g1", "g2"}));
  EXPECT_EQ(ids(search("?status=sold")), (V{"g4"}));
  EXPECT_EQ(ids(search("?q=ring_")), (V{"g3"}));  // the pattern is the user's, "_" included
  EXPECT_EQ(ids(search("?store=" + a.node.code)), (V{"g1", "g2"}));
  std::string lower = a.node.code;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Store codes match by exact case, unlike the search text.
  EXPECT_TRUE(search("?store=" + lower).empty());
  // Limits of zero and below are raised to one, and a large one is accepted; text that isn't a
  // number is a 422.
  EXPECT_EQ(search("?limit=0").size(), 1u);
  EXPECT_EQ(search("?limit=-5").size(), 1u);
  EXPECT_EQ(search("?limit=5000").size(), 3u);
  EXPECT_EQ(get("/api/hub/inventory?limit=many", token).status, 422);
  EXPECT_EQ(get("/api/hub/inventory?status=no_such", token).json(), Json::parse(R"({"items":[]})"));

  Json first = search("")[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // The Hub's keys first, then the record's fields (in the database's order).
  ASSERT_EQ(keys.size(), 10u);
  // Ten keys are these four and the six fields that the item helper writes.
  EXPECT_EQ(V(keys.begin(), keys.begin() + 4), (V{"id", "store_code", "store_name", "received_at"}));
  EXPECT_EQ(first["store_code"], b.node.code);
  EXPECT_TRUE(first["brand"].is_null());
}

// The record carries its own id, store and receipt time. The answer must take these from what the
// Hub knows of the sender, or one store could pose as another.
TEST_F(SearchTest, AStoreCannotPassItsRecordsOffAsAnothers) {
  std::string token = set_up();
  auto a = make_store();
  // One body serves both searches: the status gets it past the for-sale filter of the inventory,
  // and the names make it a customer.
  Json forged{{"id", "forged"}, {"store_code", "OTHER"}, {"store_name", "Other"}, {"received_at", "x"},
              {"status", "available"}, {"first_name", "Ann"}, {"last_name", "Lee"}};
  put_document(a.node.id, "item", "real-item", forged);
  put_document(a.node.id, "customer", "real-cust", forged);
  for (const char* path : {"/api/hub/inventory", "/api/hub/customers"}) {
    Json found = get(path, token).json();
    Json e = found.contains("items") ? found["items"][0] : found["customers"][0];
    EXPECT_EQ(e["store_code"], a.node.code) << path;
    EXPECT_EQ(e["store_name"], a.node.name) << path;
    EXPECT_NE(e["id"], "forged") << path;
  }
  // Checked on the inventory alone, since customer results don't carry received_at.
  EXPECT_NE(get("/api/hub/inventory", token).json()["items"][0]["received_at"], "x");
}

// Results are sorted by last name: Adams, Lee, Zed. The deleted c4 would match "lee" but must not
// show up.
TEST_F(SearchTest, Customers) {
  std::string token = set_up();
  auto a = make_store(), b = make_store(true);
  put_document(a.node.id, "customer", "c1", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"phone", "555-0101"}, {"is_banned", true}});
  put_document(b.node.id, "customer", "c2", {{"first_name", "Kathleen"}, {"last_name", "Adams"}, {"phone", "555-0199"}, {"is_banned", false}});
  put_document(a.node.id, "customer", "c3", {{"first_name", "Bob"}, {"last_name", "Zed"}, {"phone", "555-LEE1"}});
  put_document(a.node.id, "customer", "c4", {{"first_name", "Lee"}, {"last_name", "Gone"}}, true);

  auto search = [&](const std::string& query) { return get("/api/hub/customers" + query, token).json()["customers"]; };
  EXPECT_EQ(ids(search("")), (V{"c2", "c1", "c3"}));
  // Three different fields match here: the first name Kathleen, the last name Lee and the phone
  // number 555-LEE1.
  EXPECT_EQ(ids(search("?q=lee")), (V{"c2", "c1", "c3"}));
  // Neither name holds this text alone; it matches the first and last name joined by a space.
  EXPECT_EQ(ids(search("?q=ann%20lee")), (V{"c1"}));
  EXPECT_EQ(ids(search("?q=0199")), (V{"c2"}));
  EXPECT_EQ(ids(search("?banned_only=true")), (V{"c1"}));
  // This search has no store filter, so the parameter changes nothing, even with a code that no
  // store has.
  EXPECT_EQ(ids(search("?store=nothing")), (V{"c2", "c1", "c3"}));
  EXPECT_EQ(search("?limit=1").size(), 1u);
  EXPECT_EQ(get("/api/hub/customers?banned_only=perhaps", token).status, 422);
  EXPECT_FALSE(search("")[0].contains("received_at"));
  EXPECT_EQ(search("")[0]["store_code"], b.node.code);
}

// The feed shows each record once, at its latest change. Four writes touch three records, so the
// loan's second write moves it up instead of adding an event, and the order is item, loan,
// customer.
TEST_F(SearchTest, ActivityFeed) {
  std::string token = set_up();
  auto a = make_store(true);
  long long s1 = put_document(a.node.id, "loan", "l1", {{"local_id", 12}, {"principal", "300.00"}, {"status", "open"}});
  put_document(a.node.id, "customer", "c1", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"is_banned", true}});
  long long s3 = put_document(a.node.id, "loan", "l1", {{"local_id", 12}, {"principal", "300.00"}, {"status", "redeemed"}});
  put_document(a.node.id, "item", "i1", {{"description", "Gold ring"}, {"status", "available"}}, true);

  Json events = get("/api/hub/activity", token).json()["events"];
  ASSERT_EQ(events.size(), 3u);
  // For a deleted record the summary ignores the data, though the item still has a description.
  EXPECT_EQ(events[0]["summary"], "removed");
  EXPECT_EQ(events[0]["type"], "item");
  EXPECT_EQ(events[0]["deleted"], true);
  EXPECT_EQ(events[1]["seq"], s3);
  EXPECT_GT(s3, s1);
  // The loan was already known when its latest version arrived, while the customer was written
  // once and counts as new.
  EXPECT_EQ(events[1]["new"], false);
  EXPECT_EQ(events[1]["summary"], "Loan #12 $300.00 - redeemed");
  EXPECT_EQ(events[1]["store_code"], a.node.code);
  EXPECT_EQ(events[2]["new"], true);
  EXPECT_EQ(events[2]["summary"], "Ann Lee (BANNED)");
  EXPECT_EQ(get("/api/hub/activity?limit=0", token).json()["events"].size(), 1u);
}

// Set-up leaves the older of the two entries. The one recorded here has no actor or address, and
// both must come back as null rather than as empty text.
TEST_F(SearchTest, AuditTrailNewestFirst) {
  std::string token = set_up();
  db::Session s;
  hub_audit::record(s, "test.noactor");
  // The record is written in this session's transaction, so the request can't see it before the
  // commit.
  s.commit();
  Json events = get("/api/hub/audit?limit=2", token).json()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "test.noactor");
  EXPECT_TRUE(events[0]["actor"].is_null());
  EXPECT_TRUE(events[0]["ip"].is_null());
  EXPECT_EQ(events[1]["action"], "hub.setup");
  EXPECT_EQ(events[1]["ip"], "127.0.0.1");
  std::vector<std::string> keys;
  for (auto& [k, v] : events[1].items()) keys.push_back(k);
  // The vectors are compared in sequence, so this fixes the order of the keys too.
  EXPECT_EQ(keys, (V{"at", "actor", "action", "detail", "ip"}));
  EXPECT_LE(get("/api/hub/audit?limit=1000", token).json()["events"].size(), 500u);
}

// Halves go to the even cent: 0.125 becomes 0.12 and 0.135 becomes 0.14. The minus sign follows
// the dollar sign, and whatever isn't a number, true included, gives empty text.
TEST(ConsoleText, Money) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {{1234.5, "$1,234.50"}, {0, "$0.00"},          {-5, "$-5.00"},          {"0.125", "$0.12"},
               {nullptr, ""},         {"abc", ""},           {true, ""},              {"1234567.891", "$1,234,567.89"},
               {"0.135", "$0.14"},    {"-1000", "$-1,000.00"}, {Json::object(), ""}};
  for (const Case& c : cases) EXPECT_EQ(hub_console::money(c.in), c.out) << c.in.dump();
}

// A price given as the number 0 is left out, while the text "0.00" is shown. A missing amount
// leaves its place empty, hence the two spaces in "sale  (cash)", and a missing tender reads as
// cash. A type without wording of its own, such as layaway_payment, returns its name.
TEST(ConsoleText, Summaries) {
  struct Case {
    const char* type;
    Json data;
    const char* out;
  } cases[] = {
      {"item", {{"description", "Gold ring"}, {"status", "available"}, {"asking_price", "450.00"}}, "Gold ring - available $450.00"},
      {"item", {{"description", "Gold ring"}, {"status", "available"}, {"asking_price", nullptr}}, "Gold ring - available"},
      {"item", {{"description", "Gold ring"}, {"status", "available"}, {"asking_price", "0.00"}}, "Gold ring - available $0.00"},
      {"item", {{"description", "Gold ring"}, {"status", "available"}, {"asking_price", 0}}, "Gold ring - available"},
      {"customer", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"is_banned", false}}, "Ann Lee"},
      {"transaction", {{"type", "sale"}, {"amount", "1250.00"}, {"tender_type", "card"}}, "sale $1,250.00 (card)"},
      {"transaction", {{"type", "sale"}, {"amount", "5.00"}, {"tender_type", nullptr}}, "sale $5.00 (cash)"},
      {"transaction", {{"type", "sale"}}, "sale  (cash)"},
      {"loan_event", {{"event_type", "payment"}, {"amount", "25.00"}}, "Loan payment $25.00"},
      {"layaway", {{"local_id", 3}, {"total_price", "250.00"}, {"status", "active"}}, "Layaway #3 $250.00 - active"},
      {"employee", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"role", "manager"}}, "Ann Lee (manager)"},
      {"drawer_session", {{"closed_at", nullptr}}, "Drawer opened"},
      {"drawer_session", {{"closed_at", "2025-01-01T18:00:00"}}, "Drawer closed"},
      {"layaway_payment", {{"amount", "5.00"}}, "layaway_payment"},
      {"loan", Json::array({1, 2}), "Loan #  - "},  // not an object: read as empty
  };
  for (const Case& c : cases) EXPECT_EQ(hub_console::summary(c.type, false, c.data), c.out) << c.data.dump();
}

}  // namespace
}  // namespace corvance::testing
