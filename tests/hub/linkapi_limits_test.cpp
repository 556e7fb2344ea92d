// A paired store sending what no store link sends: bodies nested past the
// cap, oversized records, NUL characters. The Hub refuses them before it
// writes anything, and no set of documents can make another store's pull
// fail.
#include <gtest/gtest.h>

#include "core/json_nesting.h"
#include "hub_fixture.h"
#include "linkapi_support.h"

namespace corvance::testing {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HubLinkLimits : public HubTest {
 protected:
  LinkStore a_, b_;
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    a_.pair(fresh_code("DA"));
    b_.pair(fresh_code("DB"));
  }
  // A signed call whose sealed plaintext is exactly `text`.
  TestResponse send_text(const LinkStore& s, const std::string& path, const std::string& text) {
    return s.send_raw(path, sync::seal::seal(s.shared(), text, "POST", path));
  }
  long long documents() { return count("SELECT count(*) FROM documents WHERE owner_node = '" + a_.node_id + "'"); }
  long long rollups() { return count("SELECT count(*) FROM daily_rollups WHERE node_id = '" + a_.node_id + "'"); }
};

TEST_F(HubLinkLimits, DeepBodiesAreRefusedBeforeAnythingIsWritten) {
  const std::string deep = nested(150000);
  const std::string doc_head = R"({"contract":")" + std::string(hub_linkapi::SUPPORTED_CONTRACTS[0]) +
                               R"(","docs":[{"type":"item","id":")" + uuid4() + R"(","data":)";
  struct Case {
    const char* name;
    const char* path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"push data", "/api/link/push", doc_head + deep + "}]}"},
      {"push, just past the cap", "/api/link/push", doc_head + nested(api::kMaxJsonDepth) + "}]}"},
      {"rollup summary", "/api/link/rollups", R"({"days":[{"date":"2026-12-01","summary":)" + deep + "}]}"},
      {"loan book", "/api/link/rollups", R"({"loan_book":)" + deep + "}"},
      {"feed cursor", "/api/link/changes", R"({"since":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse r = send_text(a_, c.path, c.text);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(r.detail(), hub_linkapi::TOO_DEEP);
  }
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(rollups(), 0);
  db::Session s;
  EXPECT_FALSE(hub_rows::find_node(a_.node_id, s)->loan_book);

  // At the cap the same shape is stored.
  EXPECT_EQ(send_text(a_, "/api/link/push", doc_head + nested(api::kMaxJsonDepth - 3) + "}]}").status, 200);
  EXPECT_EQ(documents(), 1);

  // The unsigned pairing box: its outer body and its opened content.
  LinkStore p;
  const std::string deep_box = sync::signing::b64(
      sync::seal::seal(p.shared(), R"({"invite_code":)" + nested(20000) + "}", "POST", "/api/link/pair", "req"));
  for (const std::string& outer :
       {R"({"x":)" + nested(30000) + "}",
        R"({"x":")" + sync::seal::public_text(p.seal) + R"(","box":")" + deep_box + R"("})"}) {
    TestResponse r = TestClient(link_test_app()).over_loopback().send_raw("POST", "/api/link/pair", outer);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  EXPECT_EQ(TestClient(link_test_app()).over_loopback().get("/api/health").status, 200);
}

TEST_F(HubLinkLimits, AnOversizedRecordRefusesItsPushAndNulsAreRefusedRecords) {
  const std::string big(hub_linkapi::MAX_DOC_BYTES, 'x');  // with its quotes, one past the cap
  const std::string kept = uuid4();
  TestResponse r = a_.send("/api/link/push", LinkJson{{"contract", hub_linkapi::SUPPORTED_CONTRACTS[0]},
                                                      {"docs", LinkJson::array({doc(kept, "1"), doc(uuid4(), "1", big)})}});
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_NE(r.detail().find("record 2"), std::string::npos) << r.detail();
  EXPECT_EQ(documents(), 0);
  db::Session s;
  EXPECT_FALSE(hub_rows::find_node(a_.node_id, s)->last_push_at);

  const std::string fits(hub_linkapi::MAX_DOC_BYTES - 2, 'x');
  EXPECT_EQ(a_.push(LinkJson::array({doc(kept, "1", fits)}))["accepted"], 1);

  // NUL in data, type or version: refused records, the rest of the batch
  // stored; a backslash before "u0000" is no NUL.
  const std::string plain = uuid4();
  LinkJson batch = LinkJson::array({doc(uuid4(), "1", {{"name", std::string("a\0b", 3)}}),
                                    doc(uuid4(), std::string("1\0", 2)), doc(uuid4(), "1", {{"n", 1}}, false, std::string("it\0em", 5)),
                                    doc(plain, "1", {{"path", "C:\\u0000"}})});
  EXPECT_EQ(a_.push(batch), (LinkJson{{"accepted", 1}, {"unchanged", 0}, {"refused", 3}}));
  for (const char* figures : {R"({"days":[{"date":"2026-12-01","summary":{"a":"\u0000"}}]})", R"({"loan_book":["\u0000"]})"}) {
    SCOPED_TRACE(figures);
    EXPECT_EQ(send_text(a_, "/api/link/rollups", figures).status, 400);
  }
  EXPECT_EQ(rollups(), 0);
}

// Twelve records of nearly 1 MiB each: every page stays under the byte
// budget, and following `next` still yields all of them in order.
TEST_F(HubLinkLimits, FeedPagesAreBoundedByBytes) {
  const std::string fat(hub_linkapi::MAX_DOC_BYTES - 64, 'y');
  std::vector<std::string> ids;
  LinkJson batch = LinkJson::array();
  for (int i = 0; i < 12; ++i) {
    ids.push_back(uuid4());
    batch.push_back(doc(ids.back(), "1", {{"blob", fat}}));
  }
  batch.push_back(doc(uuid4(), "1", {{"small", true}}));
  long long since = [] {
    db::Session s;
    return s.exec("SELECT coalesce(max(hub_seq), 0) AS m FROM documents")[0]["m"].int64();
  }();
  ASSERT_EQ(a_.push(batch)["accepted"], 13);
  std::vector<std::string> seen;
  for (int pages = 0; pages < 20; ++pages) {
    std::string request;
    TestResponse r = b_.send("/api/link/changes", LinkJson{{"since", since}, {"limit", 1000}}, &request);
    ASSERT_EQ(r.status, 200);
    EXPECT_LE(r.body.size(), hub_linkapi::FEED_PAGE_BYTES + hub_linkapi::MAX_DOC_BYTES + (64u << 10));
    LinkJson page = LinkJson::parse(sync::seal::open_(b_.shared(), r.body, "POST", "/api/link/changes", "resp",
                                                      sync::seal::reply_binding(request)));
    EXPECT_FALSE(page["docs"].empty());
    for (const auto& d : page["docs"]) seen.push_back(d["id"]);
    since = page["next"];
    if (!page["more"]) break;
  }
  ids.push_back(batch.back()["id"]);
  EXPECT_EQ(seen, ids);
}

// Data stored before pushes were depth-checked, nested past what a store
// reads: the feed leaves it out and moves the cursor past it, and what
// follows still arrives as stored.
TEST_F(HubLinkLimits, TheFeedSkipsStoredDataNestedTooDeep) {
  const std::string deep = uuid4(), fine = uuid4();
  long long since = 0;
  {
    db::Session s;
    since = s.exec("SELECT coalesce(max(hub_seq), 0) AS m FROM documents")[0]["m"].int64();
    for (const auto& [id, data] : {std::pair{deep, nested(kMaxJsonDepth + 1)},
                                   std::pair{fine, std::string(R"({"name": "Ring \u00e9", "n": [1, {"x": null}]})")}})
      s.exec("INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
             "received_at) VALUES ('item', $1, $2, '1', false, $3::jsonb, nextval('hub_seq'), now(), now())",
             id, a_.node_id, data);
    s.commit();
  }
  const LinkJson page = b_.call("/api/link/changes", LinkJson{{"since", since}, {"limit", 1000}});
  ASSERT_EQ(page["docs"].size(), 1u);
  EXPECT_EQ(page["docs"][0]["id"], fine);
  EXPECT_EQ(nlohmann::json::parse(page["docs"][0]["data"].dump()),
            (nlohmann::json{{"name", "Ring \u00e9"}, {"n", nlohmann::json::array({1, {{"x", nullptr}}})}}));
  EXPECT_EQ(page["next"], page["docs"][0]["hub_seq"]);
  EXPECT_GT(page["next"].get<long long>(), since + 1);
  EXPECT_FALSE(page["more"]);
}

}  // namespace
}  // namespace corvance::testing
