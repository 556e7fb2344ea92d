// Document push, the change feed and daily figures through the Hub
// application, and a feed reader that never misses a change while two
// stores push.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "hub_fixture.h"
#include "linkapi_support.h"

namespace corvance::testing {
namespace {

struct Stored {
  std::string owner;
  std::optional<std::string> version;
  bool deleted = false;
  std::string data;
  long long hub_seq = 0;
};

Stored stored(const std::string& type, const std::string& id) {
  db::Session s;
  auto r = s.exec("SELECT owner_node, version, deleted, data::text AS data, hub_seq FROM documents WHERE doc_type = $1 AND global_id = $2",
                  type, id);
  if (r.empty()) return {};
  return {r[0]["owner_node"].text(), r[0]["version"].opt_str(), r[0]["deleted"].boolean(), r[0]["data"].text(),
          r[0]["hub_seq"].int64()};
}

long long seq_now() {
  db::Session s;
  return s.exec("SELECT coalesce(max(hub_seq), 0) AS m FROM documents")[0]["m"].int64();
}

LinkJson counts(long long a, long long u, long long r) {
  return LinkJson{{"accepted", a}, {"unchanged", u}, {"refused", r}};
}

class HubLinkData : public HubTest {
 protected:
  LinkStore a_, b_;
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    a_.pair(fresh_code("A"));
    b_.pair(fresh_code("B"));
  }
};

TEST_F(HubLinkData, PushCountsAcceptedUnchangedAndRefused) {
  const std::string x = uuid4(), y = uuid4(), z = uuid4();
  std::string upper = x;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  LinkJson batch = LinkJson::array({doc("{" + upper + "}", "10", {{"n", 1}, {"name", "ring"}}), doc(y, "11"),
                                    LinkJson{{"id", z}},                                   // no type
                                    doc(x.substr(1), "1"),                                 // 31 digits
                                    "not an object", doc(z, "5", nullptr, true)});         // unseen deletion
  EXPECT_EQ(a_.push(batch), counts(3, 0, 3));
  EXPECT_EQ(stored("item", x).version, "10");
  EXPECT_EQ(stored("item", z).data, "{}");
  EXPECT_TRUE(stored("item", z).deleted);

  // The same documents again take no sequence value; key order is not data.
  const long long before = seq_now();
  std::string no_hyphens = x;
  std::erase(no_hyphens, '-');
  EXPECT_EQ(a_.push(LinkJson::array({doc(no_hyphens, "10", {{"name", "ring"}, {"n", 1.0}}), doc(y, "11"),
                                     doc(z, "5", LinkJson::object(), true)})),
            counts(0, 3, 0));
  EXPECT_EQ(seq_now(), before);

  // Another store may not touch a document it does not own, even identical.
  const Stored owned = stored("item", y);
  EXPECT_EQ(b_.push(LinkJson::array({doc(y, "11"), doc(y, "99", {{"n", 2}}), doc(y, "11", nullptr, false, "customer")})),
            counts(1, 0, 2));
  EXPECT_EQ(stored("item", y).hub_seq, owned.hub_seq);
  EXPECT_EQ(stored("customer", y).owner, b_.node_id);

  // A deletion keeps the last data; a repeat of it differs from that data;
  // an older version still replaces the state.
  EXPECT_EQ(a_.push(LinkJson::array({doc(x, "12", nullptr, true)})), counts(1, 0, 0));
  const Stored gone = stored("item", x);
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.version, "12");
  EXPECT_EQ(LinkJson::parse(gone.data), (LinkJson{{"n", 1}, {"name", "ring"}}));
  EXPECT_EQ(a_.push(LinkJson::array({doc(x, "12", nullptr, true)})), counts(1, 0, 0));
  EXPECT_GT(stored("item", x).hub_seq, gone.hub_seq);
  EXPECT_EQ(a_.push(LinkJson::array({doc(x, "3", {{"n", 3}}), doc(x, "3", {{"n", 3}}), doc(x, "4", {{"n", 4}})})),
            counts(2, 1, 0));
  EXPECT_EQ(stored("item", x).version, "4");
  EXPECT_FALSE(stored("item", x).deleted);
}

// `deleted` read as a truth value: the empty and zero values are a live
// record, any other value a deletion, a text such as "false" included.
TEST_F(HubLinkData, DeletedIsFalseOnlyForEmptyAndZeroValues) {
  const std::vector<std::pair<std::optional<LinkJson>, bool>> cases = {
      {std::nullopt, false},  // absent
      {LinkJson(nullptr), false},
      {false, false},
      {0, false},
      {0.0, false},
      {-0.0, false},
      {"", false},
      {LinkJson::array(), false},
      {LinkJson::object(), false},
      {true, true},
      {1, true},
      {-1, true},
      {0.5, true},
      {"x", true},
      {"false", true},
      {"0", true},
      {LinkJson::array({0}), true},
      {LinkJson{{"a", 1}}, true},
  };
  LinkJson batch = LinkJson::array();
  std::vector<std::string> ids;
  for (const auto& [deleted, _] : cases) {
    ids.push_back(uuid4());
    LinkJson d = doc(ids.back(), "1");
    if (deleted) d["deleted"] = *deleted;
    else d.erase("deleted");
    batch.push_back(d);
  }
  EXPECT_EQ(a_.push(batch), counts(static_cast<long long>(cases.size()), 0, 0));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(stored("item", ids[i]).deleted, cases[i].second)
        << (cases[i].first ? cases[i].first->dump() : std::string("absent"));
}

TEST_F(HubLinkData, ABatchTakesSequenceNumbersInPushOrder) {
  const std::string theirs = uuid4(), same = uuid4(), changed = uuid4();
  ASSERT_EQ(b_.push(LinkJson::array({doc(theirs, "1")})), counts(1, 0, 0));
  ASSERT_EQ(a_.push(LinkJson::array({doc(same, "1"), doc(changed, "1", {{"n", 1}})})), counts(2, 0, 0));
  auto first_seen = [&] {
    db::Session s;
    return s.exec("SELECT first_seen_at::text FROM documents WHERE doc_type = 'item' AND global_id = $1", changed)[0][0]
        .text();
  };
  const std::string seen_first = first_seen();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(uuid4());
  // New records between a foreign one, an unchanged one, a changed one and
  // a record named twice: only what is taken draws a number, in the order
  // pushed, whether it is new or an update.
  LinkJson batch = LinkJson::array({doc(ids[5], "1"), doc(theirs, "2"), doc(ids[0], "1"), doc(same, "1"),
                                    doc(changed, "2", nullptr, true), doc(ids[3], "1"), doc(ids[0], "2", {{"n", 2}}),
                                    doc(ids[1], "1")});
  EXPECT_EQ(a_.push(batch), counts(6, 1, 1));
  // The second copy of ids[0] came after ids[3].
  std::vector<long long> seqs{stored("item", ids[5]).hub_seq, stored("item", changed).hub_seq};
  for (int i : {3, 0, 1}) seqs.push_back(stored("item", ids[i]).hub_seq);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << ::testing::PrintToString(seqs);
  EXPECT_EQ(stored("item", ids[0]).version, "2");
  EXPECT_EQ(stored("item", theirs).owner, b_.node_id);
  EXPECT_EQ(stored("item", theirs).version, "1");
  // The update kept what a deletion keeps and what the first push set.
  const Stored after = stored("item", changed);
  EXPECT_TRUE(after.deleted);
  EXPECT_EQ(after.version, "2");
  EXPECT_EQ(LinkJson::parse(after.data), (LinkJson{{"n", 1}}));
  EXPECT_EQ(after.owner, a_.node_id);
  EXPECT_EQ(first_seen(), seen_first);

  // B's feed brings A's records in that order.
  const LinkJson page = b_.call("/api/link/changes", LinkJson{{"since", 0}, {"limit", 1000}});
  std::vector<std::string> fed;
  const std::set<std::string> ours{same, ids[0], ids[1], ids[3], ids[5]};
  for (const auto& d : page["docs"])
    if (ours.count(d["id"].get<std::string>())) fed.push_back(d["id"]);
  EXPECT_EQ(fed, (std::vector<std::string>{same, ids[5], ids[3], ids[0], ids[1]}));
}

// A push read as the store wrote it: each record's data is stored as sent,
// numbers with all their digits; data that is empty or false in the loose
// sense is stored as an empty object; a run of records the Hub has never
// seen takes its numbers in push order.
TEST_F(HubLinkData, PushedDataIsStoredAsSent) {
  const std::string a = uuid4(), b = uuid4(), c = uuid4(), d = uuid4(), e = uuid4(), f = uuid4();
  auto one = [](const std::string& id, const std::string& data) {
    return R"({"type": "item", "id": ")" + id + R"(", "version": "1", "deleted": false, "data": )" + data + "}";
  };
  const std::string body = R"({"contract": ")" + std::string(sync::contract::CONTRACT) + R"(", "docs": [)" +
                           one(a, R"({"price": "2.50", "n": 2.50, "big": 123456789012345678901234567890, "e": -1.5e-3})") +
                           ", " + one(b, "0.0") + ", " + one(c, R"("")") + ", " + one(d, "[]") + ", " +
                           one(e, R"({"s": "tab\t \u00e9 \ud83d\ude00", "x": {"y": [null, true]}, "s": "last"})") +
                           ", " + one(f, "7") + "]}";
  std::string request = sync::seal::seal(a_.shared(), body, "POST", "/api/link/push");
  const TestResponse r = a_.send_raw("/api/link/push", request);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LinkJson::parse(sync::seal::open_(a_.shared(), r.body, "POST", "/api/link/push", "resp",
                                              sync::seal::reply_binding(request))),
            counts(6, 0, 0));
  db::Session s;
  const db::Result rows = s.exec("SELECT data->>'n' AS n, data->>'big' AS big, data->>'e' AS e, "
                                 "data->>'price' AS price FROM documents WHERE global_id = $1",
                                 a);
  const auto row = rows[0];
  EXPECT_EQ(row["n"].text(), "2.50");
  EXPECT_EQ(row["big"].text(), "123456789012345678901234567890");
  EXPECT_EQ(row["e"].text(), "-0.0015");
  EXPECT_EQ(row["price"].text(), "2.50");
  for (const auto& id : {b, c, d}) EXPECT_EQ(stored("item", id).data, "{}") << id;
  EXPECT_EQ(LinkJson::parse(stored("item", e).data),
            (LinkJson{{"s", "last"}, {"x", {{"y", LinkJson::array({nullptr, true})}}}}));
  EXPECT_EQ(stored("item", f).data, "7");
  std::vector<long long> seqs;
  for (const auto& id : {a, b, c, d, e, f}) seqs.push_back(stored("item", id).hub_seq);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << ::testing::PrintToString(seqs);
  EXPECT_EQ(seqs.back() - seqs.front(), 5);
}

TEST_F(HubLinkData, PushRefusalsLeaveNothingBehind) {
  auto refusal = [&](const LinkJson& body) { return a_.send("/api/link/push", body); };
  TestResponse none = refusal(LinkJson{{"docs", LinkJson::array({doc(uuid4(), "1")})}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.detail(), "Unsupported contract None");
  // The first contract's replies weren't bound to their requests.
  EXPECT_EQ(refusal(LinkJson{{"contract", "qx-sync/1"}}).detail(), "Unsupported contract qx-sync/1");
  LinkJson many = LinkJson::array();
  for (std::size_t i = 0; i <= hub_linkapi::MAX_PUSH_DOCS; ++i) many.push_back(doc(uuid4(), "1"));
  EXPECT_EQ(refusal(LinkJson{{"contract", std::string(sync::contract::CONTRACT)}, {"docs", many}}).status, 413);
  // A version the table can't hold fails the whole batch.
  const std::string kept = uuid4();
  EXPECT_GE(refusal(LinkJson{{"contract", std::string(sync::contract::CONTRACT)},
                             {"docs", LinkJson::array({doc(kept, "1"), doc(uuid4(), std::string(41, '9'))})}})
                .status,
            400);
  EXPECT_EQ(stored("item", kept).hub_seq, 0);
  db::Session s;
  EXPECT_FALSE(hub_rows::find_node(a_.node_id, s)->last_push_at);

  EXPECT_EQ(a_.push(LinkJson::array()), counts(0, 0, 0));
  EXPECT_TRUE(hub_rows::find_node(a_.node_id, s)->last_push_at);
}

TEST_F(HubLinkData, FeedPagesOtherStoresChangesInSequenceOrder) {
  const long long start = seq_now();
  LinkStore c;  // a third store, to read the feed
  c.pair(fresh_code("C"));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(uuid4());
  a_.push(LinkJson::array({doc(ids[0], "1"), doc(ids[1], "1"), doc(ids[2], "1")}));
  b_.push(LinkJson::array({doc(ids[3], "1"), doc(ids[4], "1", nullptr, true)}));
  a_.push(LinkJson::array({doc(ids[0], "2", {{"n", 2}})}));  // served once, at its newest number
  c.push(LinkJson::array({doc(uuid4(), "1")}));                // never served back to c

  auto page = [&](LinkJson since, LinkJson limit = nullptr) {
    LinkJson body{{"since", since}};
    if (!limit.is_null()) body["limit"] = limit;
    return c.call("/api/link/changes", body);
  };
  LinkJson all = page(start);
  ASSERT_EQ(all["docs"].size(), 5u);
  std::vector<std::string> order;
  long long last = start;
  for (const auto& d : all["docs"]) {
    order.push_back(d["id"]);
    EXPECT_GT(d["hub_seq"].get<long long>(), last);
    last = d["hub_seq"];
  }
  EXPECT_EQ(order, (std::vector<std::string>{ids[1], ids[2], ids[3], ids[4], ids[0]}));
  const LinkJson& first = all["docs"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "owner", "version", "deleted", "data", "hub_seq"}));
  EXPECT_EQ(first["owner"], a_.store_id);
  EXPECT_TRUE(all["docs"][3]["deleted"]);
  EXPECT_EQ(all["next"], last);
  EXPECT_FALSE(all["more"]);
  keys.clear();
  for (const auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"docs", "stores", "next", "more", "hub_urls", "company_key"}));
  EXPECT_EQ(all["company_key"].get<std::string>().size(), 43u);

  // Paging: exactly `limit` left means no more; the cursor walks on.
  LinkJson p1 = page(start, 2);
  EXPECT_EQ(p1["docs"].size(), 2u);
  EXPECT_TRUE(p1["more"]);
  LinkJson p2 = page(p1["next"], "2");
  LinkJson p3 = page(p2["next"], 1.9);  // cut to 1
  EXPECT_EQ(p3["docs"].size(), 1u);
  EXPECT_FALSE(p3["more"]);
  EXPECT_EQ(p3["docs"][0]["id"], ids[0]);
  EXPECT_EQ(page(start, 0)["docs"].size(), 1u);
  EXPECT_EQ(page(start, -5)["docs"].size(), 1u);
  EXPECT_EQ(page(std::to_string(start) + " ", 5000)["docs"].size(), 5u);
  for (LinkJson since : {LinkJson(last), LinkJson(last + 1000)}) {
    LinkJson empty = page(since);
    EXPECT_TRUE(empty["docs"].empty());
    EXPECT_FALSE(empty["more"]);
    EXPECT_EQ(empty["next"], since);
  }

  // Revoking b drops it from the stores list but not its documents.
  {
    db::Session s;
    s.exec("UPDATE nodes SET revoked_at = now() WHERE id = $1", b_.node_id);
    s.commit();
  }
  LinkJson after = page(start);
  EXPECT_EQ(after["docs"].size(), 5u);
  std::set<std::string> listed;
  for (const auto& st : after["stores"]) listed.insert(st["store_id"]);
  EXPECT_TRUE(listed.count(a_.store_id));
  EXPECT_FALSE(listed.count(b_.store_id));
  EXPECT_FALSE(listed.count(c.store_id));
  db::Session s;
  EXPECT_TRUE(hub_rows::find_node(c.node_id, s)->last_pull_at);
}

// A cursor or page size is any whole number, of any size and sign: past
// 64 bits it lies past either end. A cursor above every hub_seq gives an
// empty page that hands the cursor back (as far as 64 bits hold it), one
// below them all the first page; a page size above 1000 gives pages of
// 1000, one below 1 pages of one. Only what is no whole number is refused,
// naming the field, and the pull is not recorded.
TEST_F(HubLinkData, FeedReadsWholeNumbersOfAnySizeAndSign) {
  const long long start = seq_now();
  LinkStore c;
  c.pair(fresh_code("C"));
  a_.push(LinkJson::array({doc(uuid4(), "1"), doc(uuid4(), "1"), doc(uuid4(), "1")}));
  long long first = 0;
  {
    db::Session s;
    first = s.exec("SELECT min(hub_seq) FROM documents WHERE owner_node <> $1", c.node_id)[0][0].int64();
  }
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const char* const above[] = {"9223372036854775807",
                               "9223372036854775808",
                               "18446744073709551615",
                               "18446744073709551616",
                               "1000000000000000000000000000000",
                               "\"99999999999999999999\"",
                               "\" +99999999999999999999 \"",
                               "1e19",
                               "1e300"};
  const char* const below[] = {"-9223372036854775808", "-9223372036854775809", "-1000000000000000000000000000000",
                               "\"-99999999999999999999\"", "-1e19", "-1e300"};
  for (const char* since : above) {
    SCOPED_TRACE(since);
    const LinkJson page = c.call_text("/api/link/changes", std::string("{\"since\": ") + since + "}");
    EXPECT_TRUE(page["docs"].empty());
    EXPECT_FALSE(page["more"]);
    EXPECT_EQ(page["next"], kMax);
  }
  for (const char* since : below) {
    SCOPED_TRACE(since);
    const LinkJson page = c.call_text("/api/link/changes", std::string("{\"since\": ") + since + ", \"limit\": 1}");
    ASSERT_EQ(page["docs"].size(), 1u);
    EXPECT_EQ(page["docs"][0]["hub_seq"], first);
    EXPECT_TRUE(page["more"]);
  }
  const std::string from = "{\"since\": " + std::to_string(start) + ", \"limit\": ";
  for (const char* limit : above) {
    SCOPED_TRACE(limit);
    const LinkJson page = c.call_text("/api/link/changes", from + limit + "}");
    EXPECT_EQ(page["docs"].size(), 3u);
    EXPECT_FALSE(page["more"]);
  }
  for (const char* limit : below) {
    SCOPED_TRACE(limit);
    const LinkJson page = c.call_text("/api/link/changes", from + limit + "}");
    EXPECT_EQ(page["docs"].size(), 1u);
    EXPECT_TRUE(page["more"]);
  }

  const auto pulled = [&] {
    db::Session s;
    return hub_rows::find_node(c.node_id, s)->last_pull_at;
  };
  const auto before = pulled();
  for (const char* field : {"since", "limit"})
    for (LinkJson bad : {LinkJson(nullptr), LinkJson("12a"), LinkJson("1.5"), LinkJson(""), LinkJson("- 1"),
                         LinkJson::array(), LinkJson::object()}) {
      SCOPED_TRACE(std::string(field) + " " + bad.dump());
      const TestResponse r = c.send("/api/link/changes", LinkJson{{field, bad}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.detail(), std::string(field) + " is not a whole number.");
    }
  EXPECT_EQ(pulled(), before);
}

// An opened body that is JSON but no object is the store's fault: refused,
// naming it, on every call that opens one.
TEST_F(HubLinkData, AnOpenedBodyThatIsNoObjectIsRefused) {
  for (const char* path : {"/api/link/push", "/api/link/rollups", "/api/link/changes"})
    for (const char* plain : {"[]", "\"x\"", "5", "null", "[{\"contract\": \"x\"}]"}) {
      SCOPED_TRACE(std::string(path) + " " + plain);
      const TestResponse r = a_.send_text(path, plain);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.detail(), "The opened request body is not a JSON object.");
    }
  db::Session s;
  EXPECT_FALSE(hub_rows::find_node(a_.node_id, s)->last_push_at);
}

TEST_F(HubLinkData, StoresListShowsNeverSeenStoresWithNullLastSeen) {
  LinkStore quiet;
  quiet.pair(fresh_code("Q"));
  LinkJson feed = a_.call("/api/link/changes", LinkJson::object());
  bool found = false;
  for (const auto& st : feed["stores"]) {
    if (st["store_id"] != quiet.store_id) continue;
    found = true;
    EXPECT_TRUE(st["last_seen"].is_null());
    EXPECT_EQ(st["pos_version"], "0.2.0");
  }
  EXPECT_TRUE(found);
}

TEST_F(HubLinkData, RollupsReplaceDaysWholeAndKeepTheLoanBookUnlessSent) {
  EXPECT_EQ(a_.call("/api/link/rollups", LinkJson::object()), (LinkJson{{"ok", true}, {"days", 0}}));
  LinkJson first{{"days", LinkJson::array({LinkJson{{"date", "2026-12-01"}, {"summary", {{"loans", 3}, {"paid", "10.50"}}}},
                                           LinkJson{{"date", "1999-01-31"}, {"summary", nullptr}},
                                           LinkJson{{"date", "2026-12-01"}, {"summary", {{"loans", 4}}}}})},
                 {"loan_book", {{"open", 12}}}};
  EXPECT_EQ(a_.call("/api/link/rollups", first), (LinkJson{{"ok", true}, {"days", 3}}));
  auto summary = [&](const char* date) {
    db::Session s;
    auto r = s.exec("SELECT summary::text AS t FROM daily_rollups WHERE node_id = $1 AND business_date = $2", a_.node_id,
                    std::string(date));
    return r.empty() ? std::string("missing") : r[0]["t"].text();
  };
  EXPECT_EQ(summary("2026-12-01"), R"({"loans": 4})");
  EXPECT_EQ(summary("1999-01-31"), "null");

  // A null loan book keeps the stored one; the day is replaced whole.
  EXPECT_EQ(a_.call("/api/link/rollups", LinkJson{{"days", LinkJson::array({LinkJson{{"date", "2026-12-01"}, {"summary", {{"paid", "1"}}}}})},
                                                  {"loan_book", nullptr}})["days"],
            1);
  EXPECT_EQ(summary("2026-12-01"), R"({"paid": "1"})");
  db::Session s;
  EXPECT_EQ(hub_rows::find_node(a_.node_id, s)->loan_book, R"({"open": 12})");

  // One bad entry keeps the whole upload out.
  for (LinkJson bad : {LinkJson{{"date", "2026-13-01"}, {"summary", 1}}, LinkJson{{"date", "2026-12-02"}},
                       LinkJson("2026-12-02")}) {
    LinkJson body{{"days", LinkJson::array({LinkJson{{"date", "2026-12-03"}, {"summary", 1}}, bad})},
                  {"loan_book", {{"open", 99}}}};
    EXPECT_EQ(a_.send("/api/link/rollups", body).status, 500) << bad.dump();
  }
  EXPECT_EQ(a_.send("/api/link/rollups", LinkJson{{"days", "2026-12-03"}}).status, 500);
  EXPECT_EQ(summary("2026-12-03"), "missing");
  EXPECT_EQ(hub_rows::find_node(a_.node_id, s)->loan_book, R"({"open": 12})");
}

// Two stores push batch after batch while a third follows the feed by its
// cursor: every pushed document reaches the reader, in increasing hub_seq.
// The next page is read ahead while a store stores the last one; a page that
// was the feed's end when read ahead is not what the next call gets once
// more documents have come.
TEST_F(HubLinkData, APageReadAheadNeverHidesALaterPush) {
  LinkStore reader;
  reader.pair(fresh_code("R"));
  const long long start = seq_now();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(uuid4());
  ASSERT_EQ(a_.push(LinkJson::array({doc(ids[0], "1"), doc(ids[1], "1"), doc(ids[2], "1")})), counts(3, 0, 0));
  const LinkJson first = reader.call("/api/link/changes", LinkJson{{"since", start}, {"limit", 2}});
  ASSERT_EQ(first["docs"].size(), 2u);
  ASSERT_EQ(first["more"], true);
  // The rest of the feed (one document) is read ahead by now; then two more come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(a_.push(LinkJson::array({doc(ids[3], "1"), doc(ids[4], "1")})), counts(2, 0, 0));
  std::vector<std::string> fed;
  for (const auto& d : first["docs"]) fed.push_back(d["id"]);
  LinkJson page = reader.call("/api/link/changes", LinkJson{{"since", first["next"]}, {"limit", 2}});
  EXPECT_EQ(page["docs"].size(), 2u);
  EXPECT_EQ(page["more"], true);
  for (int i = 0; i < 5 && !page.is_null(); ++i) {
    for (const auto& d : page["docs"]) fed.push_back(d["id"]);
    if (!page["more"]) break;
    page = reader.call("/api/link/changes", LinkJson{{"since", page["next"]}, {"limit", 2}});
  }
  EXPECT_EQ(fed, ids);
}

TEST_F(HubLinkData, AReaderFollowingTheCursorNeverMissesAConcurrentPush) {
  LinkStore reader;
  reader.pair(fresh_code("R"));
  const long long start = seq_now();
  constexpr int kBatches = 25, kPerBatch = 8;
  std::set<std::string> pushed;
  std::mutex pushed_lock;
  std::atomic<int> running{2};
  auto pusher = [&](const LinkStore& store) {
    for (int b = 0; b < kBatches; ++b) {
      LinkJson docs = LinkJson::array();
      std::vector<std::string> ids;
      for (int i = 0; i < kPerBatch; ++i) {
        ids.push_back(uuid4());
        docs.push_back(doc(ids.back(), "1"));
      }
      LinkJson r = store.push(docs);
      if (r["accepted"] != kPerBatch) ADD_FAILURE() << r.dump();
      std::lock_guard lock(pushed_lock);
      pushed.insert(ids.begin(), ids.end());
    }
    --running;
  };
  std::thread ta(pusher, std::cref(a_)), tb(pusher, std::cref(b_));

  std::set<std::string> seen;
  long long cursor = start;
  while (true) {
    const bool done_before = running == 0;
    LinkJson page = reader.call("/api/link/changes", LinkJson{{"since", cursor}, {"limit", 7}});
    if (page.is_null()) break;
    for (const auto& d : page["docs"]) {
      EXPECT_GT(d["hub_seq"].get<long long>(), cursor);
      cursor = d["hub_seq"];
      EXPECT_TRUE(seen.insert(d["id"].get<std::string>()).second);
    }
    // Once both pushers had finished before this page was asked for, the
    // feed has nothing further to give.
    if (!page["more"] && done_before) break;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kBatches * kPerBatch));
  EXPECT_EQ(seen, pushed);
}

}  // namespace
}  // namespace corvance::testing
