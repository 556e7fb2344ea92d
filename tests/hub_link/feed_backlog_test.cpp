// A backlog of large records waiting on the real Hub for the store: the
// change feed's pages, asked for over the signed and sealed link, hold what
// the byte and count bounds allow, in order, and the store's pull takes
// every record once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "hub/linkapi.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/hubclient.h"
#include "integrations/sync/link.h"

namespace corvance::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMiB = 1u << 20;

struct Held {
  std::string id;
  long long seq = 0;
  std::size_t bytes = 0;  // the data as the Hub prints it
};

// The feed's pages over `held`, by the bounds alone: a page takes records
// while it holds fewer than `limit` and their data is below the byte bound,
// and always at least one.
std::vector<std::vector<std::string>> expected_pages(const std::vector<Held>& held, std::size_t limit) {
  std::vector<std::vector<std::string>> pages;
  for (std::size_t i = 0; i < held.size();) {
    std::vector<std::string> page;
    std::size_t bytes = 0;
    while (i < held.size() && page.size() < limit && (page.empty() || bytes < hub_linkapi::FEED_PAGE_BYTES)) {
      bytes += held[i].bytes;
      page.push_back(held[i++].id);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST_F(StoreLinkWithHub, ABacklogOfLargeRecordsComesInBoundedPagesInOrder) {
  RealHub hub(hub_dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  const std::string own = sync::hubclient::pair(hub.link_key("S1"), "Main Street")["node_id"];
  hub.sql("INSERT INTO nodes (id, store_id, code, name, public_key, paired_at) VALUES "
          "('other-node', '0b7e9d1a-0000-4000-8000-000000000002', 'S2', 'Second Street', 'none', now()), "
          "('third-node', '0b7e9d1a-0000-4000-8000-000000000003', 'S3', 'Third Street', 'none', now())");

  // Data of exactly `bytes` as the Hub prints it: {"blob": "xx...x"}.
  std::string sql, deleted_id;
  auto add = [&](const std::string& owner, std::size_t bytes, bool deleted = false) {
    const std::string id = uuid4();
    if (deleted) deleted_id = id;
    sql += "INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
           "received_at) VALUES ('item', '" + id + "', '" + owner + "', '1', " + (deleted ? "true" : "false") +
           ", jsonb_build_object('blob', repeat('x', " + std::to_string(bytes - 12) +
           ")), nextval('hub_seq'), now(), now());";
  };
  const char* others[] = {"other-node", "third-node"};
  // Eight of exactly 1 MiB reach the bound: the ninth starts the next page.
  // The store's own records between them are neither sent nor counted.
  for (int i = 0; i < 8; ++i) {
    add(others[i % 2], kMiB);
    if (i == 1 || i == 4) add(own, kMiB);
  }
  // One past the bound on its own goes out alone.
  add("other-node", 9 * kMiB);
  // Nine of a byte less stay below it until the ninth; a deleted one goes
  // with the data the Hub kept.
  for (int i = 0; i < 9; ++i) add(others[i % 2], kMiB - 1, i == 3);
  for (int i = 0; i < 30; ++i) add(others[i % 2], 100);
  hub.sql(sql);

  std::vector<Held> held;
  {
    PGconn* c = PQconnectdb(hub.db.c_str());
    PGresult* r = PQexec(c, ("SELECT global_id, hub_seq, octet_length(data::text) FROM documents "
                             "WHERE owner_node <> '" + own + "' ORDER BY hub_seq").c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    for (int i = 0; i < PQntuples(r); ++i)
      held.push_back({PQgetvalue(r, i, 0), std::stoll(PQgetvalue(r, i, 1)),
                      static_cast<std::size_t>(std::stoll(PQgetvalue(r, i, 2)))});
    PQclear(r);
    PQfinish(c);
  }
  ASSERT_EQ(held.size(), 48u);
  std::map<std::string, const Held*> by_id;
  for (const Held& h : held) by_id[h.id] = &h;

  const std::vector<std::size_t> big_pages = {8, 1, 9, 30};
  for (const std::size_t limit : {std::size_t{500}, std::size_t{4}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto pages = expected_pages(held, limit);
    if (limit == 500) {
      std::vector<std::size_t> sizes;
      for (const auto& p : pages) sizes.push_back(p.size());
      EXPECT_EQ(sizes, big_pages);
    }
    long long since = 0;
    for (std::size_t n = 0; n < pages.size(); ++n) {
      SCOPED_TRACE("page " + std::to_string(n + 1));
      const Json reply = sync::hubclient::request("POST", "/api/link/changes", Json{{"since", since}, {"limit", limit}});
      std::vector<std::string> ids;
      for (const auto& d : reply["docs"]) {
        ids.push_back(d["id"]);
        const Held* h = by_id.at(d["id"]);
        EXPECT_EQ(d["hub_seq"], h->seq);
        EXPECT_EQ(d["data"]["blob"].get_ref<const std::string&>().size(), h->bytes - 12);
      }
      ASSERT_EQ(ids, pages[n]);
      EXPECT_EQ(reply["more"], n + 1 < pages.size());
      EXPECT_EQ(reply["next"], by_id.at(ids.back())->seq);
      since = reply["next"];
    }
  }

  // The store's own pull: every other store's record once, as held (the
  // deleted one leaves nothing in the cache).
  const Json result = sync::link::run_cycle("test");
  ASSERT_TRUE(result["ran"].get<bool>()) << result.dump() << "\n" << hub.out();
  EXPECT_EQ(result["pulled"], held.size());
  db::Session s;
  std::vector<std::string> cached, sent;
  for (const auto& r : s.exec("SELECT global_id::text AS g, hub_seq, length(data->>'blob') AS n "
                              "FROM sync_remote.documents ORDER BY hub_seq")) {
    cached.push_back(r["g"].text());
    EXPECT_EQ(r["hub_seq"].int64(), by_id.at(r["g"].text())->seq);
    EXPECT_EQ(static_cast<std::size_t>(r["n"].int64()), by_id.at(r["g"].text())->bytes - 12);
  }
  for (const Held& h : held)
    if (h.id != deleted_id) sent.push_back(h.id);
  EXPECT_EQ(cached, sent);
}

}  // namespace
}  // namespace corvance::testing
