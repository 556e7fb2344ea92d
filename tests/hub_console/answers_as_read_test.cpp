// The searches and the activity feed, written as they read their records,
// answer byte for byte what they answered when each was built as one
// document: records of every shape a store can publish, older rows no push
// takes now (nested past the cap, a number past a double), and records large
// enough that the answers read them over several pages. The whole documents
// are built here as the routes built them, from the same rows.
#include <gtest/gtest.h>

#include "api/json.h"
#include "console_fixture.h"
#include "hub/console.h"
#include "hub/record_text.h"

namespace corvance::testing {
namespace {

using AnswersAsRead = ConsoleTest;

// A record's data as JSON text, put straight into the table (for what a
// Json value can't hold).
long long put_text(const std::string& node_id, const std::string& type, const std::string& global_id,
                   const std::string& data) {
  db::Session s;
  auto r = s.exec(
      "INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
      "received_at) VALUES ($1, $2, $3, '1', false, $4::jsonb, nextval('hub_seq'), $5, $5) RETURNING hub_seq",
      type, global_id, node_id, data, utc_now());
  s.commit();
  return r[0][0].int64();
}

std::string nested(int levels, const std::string& inside) {
  return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
}

std::string dump(const Json& j) { return api::dump_json(j); }

// ---- the answers as the whole documents made them

std::string feed_whole(long long limit) {
  db::Session s;
  Json events = Json::array();
  for (auto r : s.exec(
           "SELECT d.hub_seq, d.doc_type, n.code, d.received_at, d.deleted, d.first_seen_at = d.received_at AS "
           "is_new, d.data FROM documents d JOIN nodes n ON n.id = d.owner_node ORDER BY d.hub_seq DESC LIMIT $1",
           limit)) {
    const std::string type = r["doc_type"].text();
    const bool deleted = r["deleted"].boolean();
    events.push_back({{"seq", r["hub_seq"].int64()},
                      {"type", type},
                      {"store_code", r["code"].text()},
                      {"received_at", to_iso(r["received_at"].timestamp())},
                      {"deleted", deleted},
                      {"new", r["is_new"].boolean()},
                      {"summary", hub_console::summary(type, deleted, hub_console::stored_json(r["data"].text()))}});
  }
  return dump(Json{{"events", events}});
}

// `where` and `params` as the route makes them for its query.
std::string inventory_whole(const std::string& where, const db::Params& params) {
  db::Session s;
  Json items = Json::array();
  for (auto r : s.exec("SELECT d.global_id, d.data, d.received_at, n.code, n.name FROM documents d JOIN nodes n "
                       "ON n.id = d.owner_node WHERE d.doc_type = 'item' AND NOT d.deleted" +
                           where + " ORDER BY d.data->>'acquired_at' DESC NULLS LAST LIMIT $1",
                       params)) {
    Json own{{"id", r["global_id"].text()},
             {"store_code", r["code"].text()},
             {"store_name", r["name"].text()},
             {"received_at", to_iso(r["received_at"].timestamp())}};
    hub_console::add_store_fields(own, hub_console::stored_json(r["data"].text()));
    items.push_back(own);
  }
  return dump(Json{{"items", items}});
}

// `skipped`: the ids a ban search names apart (those whose ban flag can't
// be read), the others found.
std::string customers_whole(const std::string& where, const db::Params& params,
                            const std::set<std::string>& skipped = {}) {
  db::Session s;
  Json found = Json::array(), apart = Json::array();
  for (auto r : s.exec("SELECT d.global_id, d.data, n.code, n.name FROM documents d JOIN nodes n ON n.id = "
                       "d.owner_node WHERE d.doc_type = 'customer' AND NOT d.deleted" +
                           where + " ORDER BY d.data->>'last_name', d.data->>'first_name' LIMIT $1",
                       params)) {
    if (skipped.count(r["global_id"].text())) {
      apart.push_back({{"id", r["global_id"].text()}, {"store_code", r["code"].text()}, {"field", "is_banned"}});
      continue;
    }
    Json own{{"id", r["global_id"].text()}, {"store_code", r["code"].text()}, {"store_name", r["name"].text()}};
    hub_console::add_store_fields(own, hub_console::stored_json(r["data"].text()));
    found.push_back(own);
  }
  return dump(Json{{"customers", found}, {"skipped", apart.empty() ? Json(nullptr) : apart}});
}

TEST_F(AnswersAsRead, TheFeedAndTheSearchesAnswerWhatTheirWholeDocumentsDid) {
  const std::string token = set_up();
  auto a = make_store(), b = make_store(true);
  const std::string big(600 * 1024, 'n'), quoted(200 * 1024, '"');
  const std::string deep = nested(64, "1"), past_cap = nested(65, "");
  // Items: text to escape, prices of every kind, descriptions that are no
  // text, ties on the sort key, the Hub's own member names, records that
  // are no object, records of hundreds of KiB, and older rows.
  put_document(a.node.id, "item", "i01",
               {{"description", "Gold ring \"18k\"\n\t\x01 \u2014 \u00fcn\u00ef"}, {"status", "available"},
                {"asking_price", "450.00"}, {"acquired_at", "2025-01-03T10:00:00"}});
  put_text(a.node.id, "item", "i02",
           R"({"description": {"b": [1, 2.50, -0, 1e300, 18446744073709551616, 12345678901234567890, 1E+2],
                "a": null, "s": "x\u0007"}, "status": "listed_ebay", "asking_price": 12.345,
                "acquired_at": "2025-01-03T10:00:00"})");
  put_document(a.node.id, "item", "i03", {{"description", "  padded  "}, {"status", "available"}, {"asking_price", 0}});
  put_document(b.node.id, "item", "i04", {{"description", ""}, {"status", "available"}, {"asking_price", false}});
  put_document(a.node.id, "item", "i05", {{"status", "available"}, {"asking_price", {{"x", 1}}}});
  put_document(a.node.id, "item", "i06",
               {{"description", {1, "two"}}, {"status", "available"}, {"asking_price", Json::array()},
                {"acquired_at", "2025-01-04T10:00:00"}});
  put_document(a.node.id, "item", "i07",
               {{"description", "big ring"}, {"status", "available"}, {"asking_price", "  1234567.891 "},
                {"notes", big}, {"acquired_at", "2025-01-05T10:00:00"}});
  put_document(a.node.id, "item", "i08", {{"description", big + "ring"}, {"status", "available"}, {"asking_price", 5}});
  put_document(b.node.id, "item", "i09", {{"description", quoted}, {"status", "sold"}, {"asking_price", "1e300"}});
  put_document(a.node.id, "item", "i10",
               {{"id", "forged"}, {"store_code", "X"}, {"received_at", "y"}, {"status", "available"},
                {"zeta", 1}, {"description", "forged ring"}});
  put_text(a.node.id, "item", "i11", R"({"description": "deep ring", "status": "available", "x": )" + past_cap + "}");
  put_text(a.node.id, "item", "i12", R"({"description": "at the cap", "status": "available", "x": )" + deep + "}");
  put_text(a.node.id, "item", "i13", R"({"description": "huge ring", "status": "available", "x": 1e400})");
  put_text(a.node.id, "item", "i14", "[1, 2]");
  put_text(a.node.id, "item", "i15", R"("a ring")");
  put_document(a.node.id, "item", "i16", {{"description", "Gone ring"}, {"status", "available"}}, true);
  put_document(a.node.id, "item", "i17", {{"description", 42}, {"status", nullptr}, {"asking_price", 1e300}});
  // Customers: ban flags of every kind, names that are no text, an older
  // row whose flag reads as a ban but whose record can't be read.
  put_document(a.node.id, "customer", "c1",
               {{"first_name", "Ann"}, {"last_name", "Lee"}, {"phone", "555-0101"}, {"is_banned", true}});
  put_document(b.node.id, "customer", "c2", {{"first_name", "Kathleen"}, {"last_name", "Adams"}, {"is_banned", "yes"}});
  put_document(a.node.id, "customer", "c3", {{"first_name", "Bob"}, {"last_name", "Zed"}, {"is_banned", "maybe"}});
  put_document(a.node.id, "customer", "c4", {{"first_name", 7}, {"last_name", nullptr}, {"is_banned", {{"x", 1}}}});
  put_text(a.node.id, "customer", "c5",
           R"({"first_name": "Deep", "last_name": "Lee", "is_banned": true, "x": )" + past_cap + "}");
  put_document(a.node.id, "customer", "c6", {{"first_name", "Big"}, {"last_name", big}, {"is_banned", 1}});
  put_document(a.node.id, "customer", "c7", {{"first_name", "Gone"}, {"last_name", "Lee"}}, true);
  // Every other kind the feed sums up.
  put_document(a.node.id, "transaction", "t1", {{"type", "sale"}, {"amount", 1250}, {"tender_type", ""}});
  put_document(a.node.id, "transaction", "t2", {{"type", "sale"}, {"amount", "1250.00"}, {"tender_type", "card"}});
  put_document(a.node.id, "loan", "l1", {{"local_id", 12}, {"principal", "300.00"}, {"status", "open"}});
  put_document(a.node.id, "loan_event", "e1", {{"event_type", "payment"}, {"amount", 25.5}});
  put_document(a.node.id, "layaway", "y1", {{"local_id", "3"}, {"total_price", 250}, {"status", "active"}});
  put_document(a.node.id, "employee", "m1", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"role", {"manager"}}});
  put_document(a.node.id, "drawer_session", "s1", {{"closed_at", nullptr}});
  put_document(a.node.id, "drawer_session", "s2", {{"closed_at", ""}});
  put_document(a.node.id, "drawer_session", "s3", {{"closed_at", "2025-01-01T10:00:00"}});
  put_document(a.node.id, "layaway_payment", "p1", Json::object());
  put_text(a.node.id, "loan", "l2", R"({"local_id": 13, "principal": "300.00", "status": "open", "x": 1e400})");

  struct Case {
    std::string target, want;
  };
  const std::vector<Case> cases = {
      {"/api/hub/activity?limit=300", feed_whole(300)},
      {"/api/hub/activity", feed_whole(60)},
      {"/api/hub/activity?limit=3", feed_whole(3)},
      {"/api/hub/inventory", inventory_whole(" AND d.data->>'status' IN ('available','listed_ebay')", {"300"})},
      {"/api/hub/inventory?status=all&limit=1000", inventory_whole("", {"1000"})},
      {"/api/hub/inventory?status=all&limit=2", inventory_whole("", {"2"})},
      {"/api/hub/inventory?status=sold", inventory_whole(" AND d.data->>'status' = $2", {"300", "sold"})},
      {"/api/hub/inventory?q=RING&store=" + a.node.code,
       inventory_whole(" AND (d.data->>'description' ILIKE $2 OR d.data->>'brand' ILIKE $2 OR d.data->>'model' ILIKE "
                       "$2 OR d.data->>'serial_number' ILIKE $2 OR d.data->>'sub_category' ILIKE $2) AND n.code = $3 "
                       "AND d.data->>'status' IN ('available','listed_ebay')",
                       {"300", "%RING%", a.node.code})},
      {"/api/hub/customers", customers_whole("", {"200"})},
      {"/api/hub/customers?q=lee&limit=1000",
       customers_whole(" AND ((d.data->>'first_name') || ' ' || (d.data->>'last_name') ILIKE $2 OR d.data->>'phone' "
                       "ILIKE $2)",
                       {"1000", "%lee%"})},
      {"/api/hub/customers?banned_only=true",
       customers_whole(" AND " + hub_console::ban_state_sql("d.data") + " <> 'no'", {"200"}, {"c3", "c4", "c5"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = get(c.target, token);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.size(), c.want.size());
    EXPECT_TRUE(r.body == c.want) << r.body.substr(0, 2000) << "\n---\n" << c.want.substr(0, 2000);
  }
  // The ban search's apart list is what the flags say (not only what the
  // whole documents above were told).
  const Json banned = get("/api/hub/customers?banned_only=true", token).json();
  std::vector<std::string> apart;
  for (const auto& s : banned["skipped"]) apart.push_back(s["id"]);
  EXPECT_EQ(apart, (std::vector<std::string>{"c5", "c3", "c4"}));  // by last name, none last
}

// The printer beside the whole value it stands for: what stored_json()
// reads and dump_json() prints, member for member.
TEST(RecordText, PrintsWhatTheParsedValueWouldAndNothingWhereItReadsNone) {
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": [1, 2.50, -0, 1e300, 1E+2, 18446744073709551615, 18446744073709551616, -9223372036854775809]})",
      R"({"id": {"x": [1, {"id": 2}]}, "s": "q\"\\\/\b\f\n\r\t\u0001\u007f\u00e9\ud83d\ude00", "n": null, "t": true})",
      R"({"store_code": "x", "store_name": [], "k": {}, "received_at": 0})",
      R"({})", R"([1, 2])", R"("text")", R"(12.5)", R"(null)", R"({"x": 1e400})", R"({"x": -1e400})",
      R"({"x": 1e-400, "y": 0.1, "z": 123456789012345678901234567890})",
      "{\"x\": " + nested(63, "1") + "}", "{\"x\": " + nested(64, "") + "}", "{\"x\": " + nested(70, "") + "}",
      R"({"a": )",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    std::optional<Json> whole;
    try {
      whole = api::parse_json(text);
    } catch (const std::exception&) {
    }
    const auto printed = hub_console::compact_json(text);
    EXPECT_EQ(printed.has_value(), whole.has_value());
    if (printed && whole) {
      EXPECT_EQ(*printed, dump(*whole));
    }

    const auto members = hub_console::store_members(text, {"id", "store_code", "store_name"});
    Json own{{"id", "g"}, {"store_code", "S"}, {"store_name", "N"}};
    const std::string bare = dump(own);
    if (whole && whole->is_object()) {
      hub_console::add_store_fields(own, *whole);
      ASSERT_TRUE(members.has_value());
      EXPECT_EQ(bare.substr(0, bare.size() - 1) + *members + "}", dump(own));
    } else {
      EXPECT_FALSE(members.has_value());
    }
  }
}

}  // namespace
}  // namespace corvance::testing
