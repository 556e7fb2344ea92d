// The store API's change feed: pages of the other stores' records after a
// cursor, the next one read ahead.
#include "hub/linkapi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api/validation.h"
#include "core/errors.h"
#include "core/json_nesting.h"
#include "core/log.h"
#include "core/time.h"
#include "core/unicode.h"
#include "hub/auth.h"
#include "hub/link_shared.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_linkapi {

namespace wire = sync::wire;

namespace {

// The feed's whole-number reading of a cursor or page size, as the
// console reads its limits (api::to_clamped_integer): a whole number of any
// size and sign, one past 64 bits lying past either end; a number with a
// fraction is cut toward zero; true and false are 1 and 0. Anything else is
// refused, naming the field.
long long to_int(const Json& v, const char* name) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    if (!std::isnan(d)) return static_cast<long long>(d);
  } else {
    const Json text = v.is_string() ? Json(unicode::strip(v.get_ref<const std::string&>())) : Json();
    std::vector<api::Problem> problems;
    if (auto n = api::to_clamped_integer(v.is_string() ? text : v, Json::array({"body", name}), kMin, kMax, problems))
      return *n;
  }
  throw DomainError(std::string(name) + " is not a whole number.");
}

constexpr std::string_view kOtherStores =
    "SELECT store_id, code, name, last_seen, pos_version FROM nodes WHERE revoked_at IS NULL AND id <> $1 ORDER BY code";

}  // namespace

// ------------------------------------------------------------ change feed

namespace {

// The next page of the other stores' documents: each store's run from the
// cursor on, by its (owner, sequence) index, merged, so a store alone on the
// Hub reads none of its own documents. One row past `limit` tells whether
// more follow; `fetched` counts the rows the count limit let through, before
// the byte cut. The cut sums each row's `data_bytes`, the length of its data
// as text that the database keeps with the row, so only the rows that go
// out are turned into text: measuring the text itself cost a backlog of
// large records its whole count limit of them for every page.
const char* const kFeedPage = R"(
SELECT p.doc_type, p.global_id, p.store_id, p.version, p.deleted, p.data::text AS data, p.hub_seq, p.fetched
FROM (SELECT w.*, sum(w.data_bytes) OVER (ORDER BY w.hub_seq) AS upto, count(*) OVER () AS fetched
      FROM (SELECT d.doc_type, d.global_id, n.store_id, d.version, d.deleted, d.data, d.data_bytes, d.hub_seq
            FROM nodes n CROSS JOIN LATERAL (
                   SELECT * FROM documents d WHERE d.owner_node = n.id AND d.hub_seq > $1
                   ORDER BY d.hub_seq LIMIT $3) d
            WHERE n.id <> $2 ORDER BY d.hub_seq LIMIT $3) w) p
WHERE p.upto - p.data_bytes < $4
ORDER BY p.hub_seq)";

db::Result feed_page(db::Session& db, const std::string& node_id, long long since, long long limit) {
  return db.exec(kFeedPage, since, node_id, limit + 1, static_cast<long long>(FEED_PAGE_BYTES));
}

// The next page of a store's feed, read while the store stores the page it
// was just sent: its next call finds it ready. A page read ahead is the
// page the feed would give at that moment, and stays a right answer after
// it: sequence numbers become visible in order, so what is pushed later
// only ever lies beyond it (a record changed meanwhile comes again, later,
// under its new number). One page per store, kept for a few seconds at
// most; a call that finds none, another one, or the feed's last page (more
// may have come since), reads its page itself.
class FeedAhead {
 public:
  std::optional<db::Result> take(const std::string& node_id, long long since, long long limit) {
    std::shared_future<std::shared_ptr<const db::Result>> rows;
    {
      std::lock_guard lock(mutex_);
      auto it = by_node_.find(node_id);
      if (it == by_node_.end()) return std::nullopt;
      Entry e = std::move(it->second);
      by_node_.erase(it);
      if (e.since != since || e.limit != limit || std::chrono::steady_clock::now() - e.made > kKept)
        return std::nullopt;
      rows = std::move(e.rows);
    }
    try {
      // A page that was the feed's end when read may not be any more: only
      // a full one is served, the end is read afresh.
      const auto r = rows.get();
      if (r && !r->empty() &&
          (*r)[0]["fetched"].int64() > std::min(static_cast<long long>(r->size()), limit))
        return *r;
    } catch (const std::exception& e) {
      log_line("hub", std::string("change feed page read ahead failed: ") + e.what());
    }
    return std::nullopt;
  }

  void start(const std::string& node_id, long long since, long long limit) {
    std::packaged_task<std::shared_ptr<const db::Result>()> task([node_id, since, limit] {
      db::Session db;
      auto rows = std::make_shared<const db::Result>(feed_page(db, node_id, since, limit));
      db.commit();
      return rows;
    });
    Entry e{since, limit, task.get_future().share(), std::chrono::steady_clock::now()};
    std::lock_guard lock(mutex_);
    // Readers that are done are joined as new ones start.
    std::erase_if(running_, [](Running& r) {
      if (r.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      r.reader.join();
      return true;
    });
    // While the database is slow to answer, stores calling on and on would
    // leave a reader each: past a few, calls read their pages themselves.
    if (running_.size() >= kMostReaders) return;
    running_.push_back({e.rows, std::thread(std::move(task))});
    by_node_[node_id] = std::move(e);
  }

  // At exit, before the connection pool goes: readers still running end
  // first.
  ~FeedAhead() {
    for (Running& r : running_) r.reader.join();
  }

 private:
  static constexpr std::chrono::seconds kKept{10};
  static constexpr std::size_t kMostReaders = 8;
  struct Entry {
    long long since = 0, limit = 0;
    std::shared_future<std::shared_ptr<const db::Result>> rows;
    std::chrono::steady_clock::time_point made;
  };
  struct Running {
    std::shared_future<std::shared_ptr<const db::Result>> done;
    std::thread reader;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_node_;
  std::vector<Running> running_;
};

FeedAhead& feed_ahead() {
  // Made after the connection pool (a page has been read by then), so gone
  // before it at exit.
  static FeedAhead ahead;
  return ahead;
}

}  // namespace

api::Response changes(api::Request& req) {
  db::Session db;
  const hub::Node node = hub_auth::signed_node(req, db);
  const Json body = opened_object(req, node);
  const wire::FeedRequest asked = wire::read_feed_request(body);
  const Json* since_v = asked.since;
  const Json* limit_v = asked.limit;
  const long long since = since_v ? to_int(*since_v, "since") : 0;
  const long long limit = std::clamp<long long>(limit_v ? to_int(*limit_v, "limit") : 500, 1, 1000);

  // The page is cut by count and by bytes: the rows' data sizes are summed
  // in the database, and only the rows that start below the byte budget
  // come back, so neither the Hub nor the store ever holds more than about
  // one budget of documents.
  // The other stores and the company key come in the same exchange.
  // The signature's record is kept first: the page read ahead may still be
  // on its way, and this request holds no connection while it waits.
  db.commit();
  std::optional<db::Result> ahead = feed_ahead().take(node.id, since, limit);
  db.prefetch(kOtherStores, {db::to_param(node.id)});
  db.prefetch(kCompanyKey, {});
  const db::Result rows = ahead ? std::move(*ahead) : feed_page(db, node.id, since, limit);
  const std::size_t fetched = rows.empty() ? 0 : static_cast<std::size_t>(rows[0]["fetched"].int64());
  const std::size_t page = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(limit));
  const bool more = fetched > page;
  if (more) feed_ahead().start(node.id, rows[page - 1]["hub_seq"].int64(), limit);
  // The documents go out as the database wrote them: each one's data is
  // its stored JSON text, put in place, not parsed and printed again. The
  // reply is written into one string, `docs` first.
  std::size_t size = 256;
  for (std::size_t i = 0; i < page; ++i) size += rows[i]["data"].text().size() + 160;
  wire::FeedPageWriter out(size);
  long long next = since;
  for (std::size_t i = 0; i < page; ++i) {
    const auto r = rows[i];
    next = r["hub_seq"].int64();
    const std::string& data = r["data"].text();
    if (nesting_past(data, kMaxJsonDepth)) {
      // Stored before documents were depth-checked; no store could read
      // it, and the cursor moves past it.
      log_line("hub", "change feed skips " + r["doc_type"].text() + " " + r["global_id"].text() +
                          ": its data nests too deep");
      continue;
    }
    out.add(r["doc_type"].text(), r["global_id"].text(), r["store_id"].text(),
            r["version"].is_null() ? std::nullopt : std::optional<std::string_view>(r["version"].text()),
            r["deleted"].boolean(), data, next);
  }
  Json stores = Json::array();
  for (const auto& r : db.exec(kOtherStores, node.id))
    stores.push_back(wire::feed_store(r["store_id"].text(), r["code"].text(), r["name"].text(),
                                      api::opt_time(r["last_seen"].opt_timestamp()),
                                      api::opt_text(r["pos_version"].opt_str())));
  db.defer("UPDATE nodes SET last_pull_at = $1 WHERE id = $2", {db::to_param(utc_now()), db::to_param(node.id)});
  const std::string key = _key_for(node);
  const std::vector<std::string> hub_urls = urls();
  const std::string company = company_key(db);
  db.commit();
  return reply_text(req, key, std::move(out).finish(std::move(stores), next, more, hub_urls, company));
}

}  // namespace corvance::hub_linkapi
