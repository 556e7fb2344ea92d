#include "integrations/sync/link.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <cctype>

#include "core/env.h"
#include "core/json_nesting.h"
#include "core/log.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/whole_number.h"
#include "core/time.h"
#include "core/unicode.h"
#include "db/repository/reports_repo.h"
#include "db/repository/settings_repo.h"
#include "core/encoding.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/docs_reader.h"
#include "integrations/sync/wire.h"

namespace corvance::sync::link {

namespace {

std::mutex g_cycle_lock;
std::atomic<bool> g_loop_started{false};

constexpr const char* kRelinkMessage =
    "This PC doesn't hold this store's link keys (a new PC, or the store was restored from a backup). On the "
    "Hub, revoke this store and make a new link key; then Unlink here and link again. Nothing is lost.";

unsigned long long xid_value(const std::string& text) {
  std::size_t used = 0;
  const unsigned long long v = std::stoull(text, &used);
  if (used != text.size()) throw std::invalid_argument("not a transaction id: " + text);
  return v;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string out = status == 0 && name ? name.get() : typeid(e).name();
  const auto colons = out.rfind("::");
  return colons == std::string::npos ? out : out.substr(colons + 2);
}

using wire::member;

bool present(const Json* v) {
  return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()) &&
         !((v->is_array() || v->is_object()) && v->empty());
}

// A member the store needs, `name` naming it in the error.
std::string required_text(const Json* v, const char* name) {
  if (!v || v->is_null()) throw std::runtime_error(std::string("the Hub's reply lacks ") + name);
  return v->is_string() ? v->get<std::string>() : v->dump();
}

db::Param optional_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

}  // namespace

// ------------------------------------------------------------ state

std::optional<std::string> _state_get(db::Session& db, std::string_view key, std::optional<std::string> fallback) {
  const db::Result r = db.exec("SELECT value FROM sync_remote.state WHERE key = $1", key);
  if (r.empty() || r[0]["value"].is_null()) return fallback;
  return r[0]["value"].text();
}

namespace {
constexpr std::string_view kStateSet =
    "INSERT INTO sync_remote.state (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
}  // namespace

void _state_set(db::Session& db, std::string_view key, const std::optional<std::string>& value) {
  db.exec(kStateSet, key, value);
}

std::vector<std::pair<std::string, std::optional<std::string>>> _state_all(db::Session& db) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& r : db.exec("SELECT key, value FROM sync_remote.state")) out.emplace_back(r["key"].text(), r["value"].opt_str());
  return out;
}

Json _request(std::string_view method, std::string_view path, const Json& payload, Config& cfg, const Key& key) {
  return hubclient::request(method, path, payload, &cfg, key);
}

Json _request(std::string_view method, std::string_view path, const hubclient::JsonText& payload, Config& cfg,
              const Key& key) {
  return hubclient::request(method, path, payload, &cfg, key);
}

void _request(std::string_view method, std::string_view path, const hubclient::JsonText& payload, Config& cfg,
              const Key& key, const std::function<bool(const std::string& opened)>& read) {
  hubclient::request(method, path, payload, &cfg, key, read);
}

// ------------------------------------------------------------ publishing

// Every step reads what it sends in one transaction, ends it, calls the Hub
// with nothing held in the database, and writes what the answer means in a
// fresh transaction: a slow Hub never holds locks that a restore, a
// migration or the counter waits for. A call may run on a thread of its
// own while the cycle reads its next push or writes the last page, but the
// cycle ends its transaction before it waits for any answer. (A commit also
// hands the connection back to the pool.)
namespace {
void end_before_calling_the_hub(db::Session& db) { db.commit(); }

// Declared after the future of a call on its way: when the step fails, the
// transaction is rolled back first, and only then is the call waited for
// (a future of std::async waits for its call as it goes).
class EndBeforeWaitingOnFailure {
 public:
  explicit EndBeforeWaitingOnFailure(db::Session& db) : db_(db), uncaught_(std::uncaught_exceptions()) {}
  ~EndBeforeWaitingOnFailure() {
    if (std::uncaught_exceptions() <= uncaught_) return;
    try {
      db_.rollback();
    } catch (...) {
    }
  }
  EndBeforeWaitingOnFailure(const EndBeforeWaitingOnFailure&) = delete;
  EndBeforeWaitingOnFailure& operator=(const EndBeforeWaitingOnFailure&) = delete;

 private:
  db::Session& db_;
  int uncaught_;
};
}  // namespace

long long _publish(db::Session& db, Config& cfg, const Key& key) {
  const std::string hi = db.exec("SELECT pg_snapshot_xmin(pg_current_snapshot())::text AS x")[0]["x"].text();
  const std::optional<std::string> stored = _state_get(db, "pub_xid");
  std::optional<std::string> lo = stored;
  const bool reset = lo && xid_value(*lo) > xid_value(hi);
  if (reset) {
    log_line("sync", "watermark " + *lo + " is ahead of this database (" + hi + "); re-sending everything");
    lo.reset();
  }
  const bans::StoredKey company = bans::stored_key(&db);
  if (company.unreadable) {
    // Customers sent now would go without their ban fingerprints and replace
    // the Hub's fingerprinted copies at every other store. Nothing goes out
    // until this cycle's pull brings the key again.
    log_line("sync", "publishing held: the company ban key saved here can't be opened on this computer");
    db.commit();
    return 0;
  }
  const contract::Context ctx{company.key};

  // Pages read in separate transactions still make one window: rows stamped
  // below `hi` are settled, and a row changed meanwhile gets a stamp at or
  // above it and goes out with the next window.
  // Each document comes as JSON text, written once by the database as it is
  // read; a push is those texts joined, sent as they stand.
  // While one push is on its way, the next is read: one push at a time,
  // in order, each sent only once the Hub took the one before it. A push
  // the Hub refuses fails the pass at the next flush or at the end, before
  // the watermark moves.
  long long sent = 0;
  std::string docs;
  std::size_t pending = 0;
  std::future<void> pushing;
  const EndBeforeWaitingOnFailure end_on_failure(db);
  auto flush = [&] {
    if (pending == 0) return;
    end_before_calling_the_hub(db);
    if (pushing.valid()) pushing.get();
    pushing = std::async(std::launch::async,
                         [&cfg, &key, body = hubclient::JsonText{wire::push_body(contract::CONTRACT, docs)}] {
                           _request("POST", wire::PUSH_PATH, body, cfg, key);
                         });
    sent += static_cast<long long>(pending);
    pending = 0;
    docs.clear();
  };
  auto add = [&](const std::string& text) {
    if (pending > 0 && docs.size() + 1 + text.size() > PUSH_BYTES) flush();
    if (pending > 0) docs += ',';
    docs += text;
    if (++pending >= PUSH_DOCS) flush();
  };

  for (const auto& spec : contract::SPECS()) {
    long long after = 0;
    while (true) {
      const contract::TextPage page = contract::fetch_change_texts(db, spec, lo, hi, BATCH, after, ctx);
      after = page.last_id;
      if (page.docs.empty()) break;
      for (const auto& d : page.docs) add(d);
    }
  }
  for (const auto& d : contract::fetch_tombstones(db, lo, hi)) add(d.dump(-1, ' ', true));
  flush();
  end_before_calling_the_hub(db);
  if (pushing.valid()) pushing.get();
  // The watermark moves only from where this pass found it: an unlink or a
  // new company key in the meantime asks for everything again.
  if (_state_get(db, "pub_xid") == stored) {
    _state_set(db, "pub_xid", hi);
    if (reset) _state_set(db, "watermark_reset_at", hubclient::utc_now_text());
  }
  db.commit();
  return sent;
}

namespace {

// The figures digest: SHA-256 of the payload with sorted members.
std::string rollup_digest(const Json& payload) {
  // A std::map-backed copy sorts every object's members by name.
  const nlohmann::json sorted = nlohmann::json::parse(payload.dump());
  return security::sha256_hex(sorted.dump(-1, ' ', true));
}

}  // namespace

bool _publish_rollups(db::Session& db, Config& cfg, const Key& key) {
  const Date today = local_today();
  Json days = Json::array();
  for (int i = 0; i < ROLLUP_DAYS; ++i) {
    const Date d{std::chrono::sys_days(today) - std::chrono::days(i)};
    days.push_back(wire::rollup_day(to_iso(d), reports_repo::to_json(reports_repo::revenue_summary(d, d, &db))));
  }
  const Json payload =
      wire::rollups_body(std::move(days), reports_repo::to_json(reports_repo::loan_book(&db)), to_iso(today));
  const std::string digest = rollup_digest(payload);
  const bool same = _state_get(db, "rollup_hash") == digest;
  end_before_calling_the_hub(db);
  if (same) return false;
  _request("POST", wire::ROLLUPS_PATH, payload, cfg, key);
  _state_set(db, "rollup_hash", digest);
  db.commit();
  return true;
}

// ------------------------------------------------------------ pulling

namespace {

// A page's records are loaded with COPY into a table of the connection's own
// (made once per connection, emptied at every commit): the database reads
// the rows far faster than it takes apart one JSON parameter holding them.
constexpr std::string_view kPulledRowsTable =
    "CREATE TEMP TABLE IF NOT EXISTS sync_pulled_rows (t text, g uuid, o uuid, v text, d jsonb, s bigint) "
    "ON COMMIT DELETE ROWS";
constexpr std::string_view kCopyPulledRows = "COPY sync_pulled_rows (t, g, o, v, d, s) FROM STDIN";

// A cached document never goes back to an older Hub sequence than the one
// the cache holds (an un-ban undone by an old page, say): the guard sits in
// both statements. Each record is looked up by its key (never a scan of
// the cache, whatever the planner thinks of its size).
constexpr std::string_view kApplyUpserts = R"(
INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, version, deleted, data, hub_seq, received_at)
SELECT u.t, u.g, u.o, u.v, false, u.d, u.s, now() AT TIME ZONE 'utc' FROM sync_pulled_rows u
ON CONFLICT (doc_type, global_id) DO UPDATE SET owner_store = EXCLUDED.owner_store, version = EXCLUDED.version,
  data = EXCLUDED.data, hub_seq = EXCLUDED.hub_seq, received_at = EXCLUDED.received_at
WHERE sync_remote.documents.hub_seq < EXCLUDED.hub_seq)";

// Which of a page's records the cache holds, by key. One it doesn't hold is
// loaded straight into the cache with COPY (the pull is the cache's only
// writer, one at a time, so nothing can add it in between); one it holds
// goes through the guarded upsert.
constexpr std::string_view kHeldKeys = R"(
SELECT e.i - 1 AS i FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS e(k, i)
CROSS JOIN LATERAL (
  SELECT 1 FROM sync_remote.documents c WHERE c.doc_type = e.k ->> 0 AND c.global_id = (e.k ->> 1)::uuid LIMIT 1) c)";
constexpr std::string_view kCopyIntoCache =
    "COPY sync_remote.documents (doc_type, global_id, owner_store, version, data, hub_seq) FROM STDIN";

// A deletion without a sequence removes the record whatever the cache holds.
// The rows are found by key, one look-up each, and removed by where they lie.
constexpr std::string_view kApplyDeletions = R"(
DELETE FROM sync_remote.documents WHERE ctid = ANY (ARRAY(
  SELECT c.ctid FROM jsonb_to_recordset($1::jsonb) AS u(t text, g uuid, s bigint)
  CROSS JOIN LATERAL (
    SELECT d.ctid FROM sync_remote.documents d
    WHERE d.doc_type = u.t AND d.global_id = u.g AND (u.s IS NULL OR d.hub_seq < u.s) LIMIT 1) c)))";

// Two spellings of one UUID name one cached row.
std::string record_key(const std::string& type, const std::string& gid) {
  std::string out = type;
  out += '\n';
  for (char c : gid)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace {

// What a pulled document carries, read as the cache needs it: a document
// lacking a member it needs fails the page.
struct PulledDoc {
  std::string type, gid;
  bool deletion = false;
  std::optional<long long> seq;
  std::string owner;
  db::Param version;
  std::string data;  // JSON text
  bool null_data = false;  // a record whose data is null: skipped
};

PulledDoc pulled(const Json& doc, const std::optional<std::string>& data) {
  const wire::FeedDoc d = wire::read_feed_doc(doc);
  PulledDoc p;
  p.type = required_text(d.type, "type");
  p.gid = required_text(d.id, "id");
  const Json* deleted = d.deleted;
  const Json* seq = d.hub_seq;
  if (seq && seq->is_number_integer()) p.seq = seq->get<long long>();
  p.deletion = deleted && deleted->is_boolean() && deleted->get<bool>();
  if (p.deletion) return p;
  if (!data) throw std::runtime_error("the Hub's reply lacks data");
  if (*data == "null") {
    p.null_data = true;
    return p;
  }
  if (!p.seq) throw std::runtime_error("the Hub's reply lacks hub_seq");
  p.owner = required_text(d.owner, "owner");
  p.version = optional_text(d.version);
  p.data = *data;
  return p;
}

// A page made ready for the cache, with nothing asked of the database yet:
// groups of documents, each group naming a record at most once. A record
// named twice in a page (no Hub sends that, but the cache must not depend
// on it) starts a new group, so each document still acts on what the ones
// before it left: one statement can't touch a row twice.
struct PreparedGroup {
  std::string deletions;           // JSON array text for kApplyDeletions
  std::string keys;                // JSON array of [type, id] per record line
  std::vector<std::string> lines;  // one COPY line per record
  std::vector<std::string> named;  // record_key per record line
};
struct PreparedPage {
  std::vector<PreparedGroup> groups;
};

// `docs[i]`'s data is `data[i]` (none when missing, "null" when null). Throws for a
// document lacking a member the cache needs.
PreparedPage prepare_docs(const Json& docs, const std::vector<std::optional<std::string>>& data) {
  PreparedPage out;
  out.groups.emplace_back();
  std::unordered_set<std::string> named;
  auto text = [](std::string& to, const std::string& value) { to += Json(value).dump(); };
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const PulledDoc d = pulled(docs[i], i < data.size() ? data[i] : std::nullopt);
    if (d.null_data) {
      // No store publishes such a record (an empty one goes out as {}), and
      // the cache can't hold it: it is passed over, and the cursor moves on.
      log_line("sync", "pull skips " + d.type + " " + d.gid + ": its data is null");
      continue;
    }
    std::string key = record_key(d.type, d.gid);
    if (!named.insert(key).second) {
      out.groups.emplace_back();
      named = {key};
    }
    PreparedGroup& g = out.groups.back();
    if (d.deletion) {
      g.deletions += g.deletions.empty() ? "[" : ",";
      g.deletions += "{\"t\":";
      text(g.deletions, d.type);
      g.deletions += ",\"g\":";
      text(g.deletions, d.gid);
      g.deletions += ",\"s\":" + (d.seq ? std::to_string(*d.seq) : std::string("null")) + "}";
      continue;
    }
    g.keys += g.keys.empty() ? "[[" : ",[";
    text(g.keys, d.type);
    g.keys += ',';
    text(g.keys, d.gid);
    g.keys += ']';
    // The cache and the table of held records take the same columns in the
    // same order.
    std::string line;
    db::copy_row(line, {d.type, d.gid, d.owner, d.version ? std::optional<std::string_view>(*d.version) : std::nullopt,
                        d.data, std::to_string(*d.seq)});
    g.lines.push_back(std::move(line));
    g.named.push_back(std::move(key));
  }
  return out;
}

// The records a pull wrote into a cache that held nothing when it began:
// those are all the cache can hold (the pull is its only writer), so no
// page of that pull need ask it. A record deleted since stays named (its
// deletion may have been refused by the sequence guard), and so goes
// through the upsert, which is right either way. Past kMostNamed records
// the cache is asked again.
struct PulledSoFar {
  bool known = false;
  std::unordered_set<std::string> named;
  static constexpr std::size_t kMostNamed = 1'000'000;
};

// Writes a prepared page into the cache: per group one deletion statement,
// a look-up of the records held, a COPY of the others and the guarded
// upsert of the held ones.
void apply_prepared(db::Session& db, const PreparedPage& page, PulledSoFar* so_far = nullptr) {
  for (const PreparedGroup& g : page.groups) {
    if (!g.deletions.empty()) db.exec(kApplyDeletions, g.deletions + "]");
    if (g.lines.empty()) continue;
    std::vector<bool> held(g.lines.size(), false);
    bool any_held = false;
    if (so_far && so_far->known) {
      for (std::size_t i = 0; i < g.named.size(); ++i)
        if (so_far->named.count(g.named[i])) held[i] = any_held = true;
    } else {
      for (const auto& r : db.exec(kHeldKeys, g.keys + "]")) {
        const auto i = static_cast<std::size_t>(r["i"].int64());
        if (i < held.size()) held[i] = any_held = true;
      }
    }
    std::string fresh, update;
    for (std::size_t i = 0; i < g.lines.size(); ++i) (held[i] ? update : fresh) += g.lines[i];
    if (!fresh.empty()) db.copy_in(kCopyIntoCache, fresh);
    if (so_far && so_far->known) {
      for (std::size_t i = 0; i < g.named.size(); ++i)
        if (!held[i]) so_far->named.insert(g.named[i]);
      if (so_far->named.size() > PulledSoFar::kMostNamed) {
        so_far->known = false;
        so_far->named.clear();
      }
    }
    if (any_held) {
      // The notice that the table is there already is of no interest; an
      // earlier group of this transaction left its rows behind.
      db.defer("SET LOCAL client_min_messages = warning", {});
      db.defer(kPulledRowsTable, {});
      db.defer("DELETE FROM sync_pulled_rows", {});
      db.copy_in(kCopyPulledRows, update);
      db.exec(kApplyUpserts);
    }
  }
}

}  // namespace

void apply_page(db::Session& db, const Json& docs) {
  std::vector<std::optional<std::string>> data;
  for (const auto& d : docs) {
    const Json* v = member(d, "data");
    data.push_back(v ? std::optional<std::string>(v->dump()) : std::nullopt);
  }
  apply_prepared(db, prepare_docs(docs, data));
}

namespace {

// One page of the change feed as read and made ready for the cache, with
// the copy of the link settings its call used (the address that answered
// is noted there). A page whose documents can't be made ready keeps the
// error, thrown only when the page's turn comes.
struct FetchedPage {
  Config cfg;
  DocsText page;
  std::optional<PreparedPage> prepared;
  std::exception_ptr unprepared;
};

std::unique_ptr<FetchedPage> fetch_page(long long since, Config cfg, const Key& key) {
  auto out = std::make_unique<FetchedPage>();
  out->cfg = std::move(cfg);
  _request("POST", wire::CHANGES_PATH, hubclient::JsonText{wire::feed_request(since, BATCH)}, out->cfg, key,
           [&](const std::string& opened) {
             return !nesting_past(opened, hubclient::MAX_REPLY_DEPTH) && read_docs(opened, out->page);
           });
  if (const Json* docs = wire::read_feed_page(out->page.value).docs; docs && docs->is_array()) {
    try {
      out->prepared = prepare_docs(*docs, out->page.data);
    } catch (...) {
      out->unprepared = std::current_exception();
    }
  }
  return out;
}

}  // namespace

long long _pull(db::Session& db, Config& cfg, const Key& key) {
  const std::string stored = _state_get(db, "hub_cursor").value_or("");
  long long cursor = stored.empty() ? 0 : std::stoll(stored);
  long long got = 0;
  // The stored company key, once read: after that only this pull writes it.
  std::optional<std::optional<std::string>> known_key;
  Json written_stores;
  PulledSoFar so_far;
  so_far.known = db.exec("SELECT NOT EXISTS (SELECT 1 FROM sync_remote.documents) AS empty")[0]["empty"].boolean();
  // While one page goes into the cache, the next is already asked for and
  // read on a thread of its own: the Hub's work and the wire overlap the
  // database's. Still one call at a time, each after the page before it
  // told where the next starts; a page that fails to apply is never
  // committed, so the cursor stays with the last page that did, and the
  // page read ahead is dropped.
  end_before_calling_the_hub(db);
  std::future<std::unique_ptr<FetchedPage>> ahead = std::async(std::launch::async, fetch_page, cursor, cfg, std::cref(key));
  const EndBeforeWaitingOnFailure end_on_failure(db);
  while (true) {
    end_before_calling_the_hub(db);
    const std::unique_ptr<FetchedPage> fetched = ahead.get();
    cfg.hub_url = fetched->cfg.hub_url;
    if (!fetched->page.value.is_object()) throw std::runtime_error("the Hub's reply to a pull is not a JSON object");
    const wire::FeedPage res = wire::read_feed_page(fetched->page.value);

    // Nor does the cursor move back; a page that doesn't move it ends the
    // pull rather than asking for the same page again and again.
    long long next = cursor;
    if (const Json* n = res.next; n && n->is_number_integer()) next = std::max(cursor, n->get<long long>());
    const Json* more_v = res.more;
    const bool more = more_v && more_v->is_boolean() && more_v->get<bool>() && next != cursor;

    std::optional<std::vector<std::string>> new_urls;
    if (const Json* urls = res.hub_urls; present(urls) && urls->is_array()) {
      std::vector<std::string> list;
      for (const auto& u : *urls) list.push_back(u.is_string() ? u.get<std::string>() : u.dump());
      if (list != cfg.hub_urls) {
        new_urls = list;
        cfg.hub_urls = std::move(list);
      }
    }
    if (more) ahead = std::async(std::launch::async, fetch_page, next, cfg, std::cref(key));

    if (const Json* k = res.company_key; present(k) && k->is_string()) {
      const std::string company_key = k->get<std::string>();
      // A stored key that can't be opened differs from any: the Hub's
      // replaces it, sealed with the at-rest key in force.
      if (!known_key) known_key = bans::stored_key(&db).key;
      if (*known_key != company_key) {
        // The new key and the watermark reset commit together, so customers
        // published under the old key are all sent again.
        db.exec("DELETE FROM sync_remote.state WHERE key = 'pub_xid'");
        bans::store_key(company_key, &db);
        known_key = company_key;
      }
    }

    if (new_urls) settings_repo::set_setting("sync_hub_urls", Json(*new_urls).dump(-1, ' ', true), &db);

    // Every page repeats the list of stores; it is written when it differs
    // from the one the last page of this pull wrote.
    if (const Json* stores = res.stores; stores && stores->is_array() && *stores != written_stores) {
      written_stores = *stores;
      for (const auto& entry : *stores) {
        const wire::FeedStore st = wire::read_feed_store(entry);
        db.exec(
            "INSERT INTO sync_remote.stores (store_id, code, name, last_seen, pos_version) "
            "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (store_id) DO UPDATE SET code = EXCLUDED.code, "
            "name = EXCLUDED.name, last_seen = EXCLUDED.last_seen, pos_version = EXCLUDED.pos_version",
            required_text(st.store_id, "store_id"), required_text(st.code, "code"), required_text(st.name, "name"),
            optional_text(st.last_seen), optional_text(st.pos_version));
      }
    }

    if (fetched->unprepared) std::rethrow_exception(fetched->unprepared);
    if (fetched->prepared) {
      apply_prepared(db, *fetched->prepared, &so_far);
      got += static_cast<long long>(res.docs->size());
    }

    cursor = next;
    // The cursor travels with the commit: one exchange.
    db.defer(kStateSet, {std::string("hub_cursor"), std::to_string(cursor)});
    db.commit();
    if (!more) return got;
  }
}

// ------------------------------------------------------------ cache indexes

namespace {

// The counter's ban check and the status card's counts read the cache by
// these, so their cost follows the matches, not the company's size. They
// are partial: only banned customers and items for sale are indexed, and
// the predicates are the queries' own clauses so the planner can use them.
// They stand outside the schema's revisions (the cache can be emptied and
// rebuilt at any time) and are made here when missing.
struct CacheIndex {
  const char* name;
  const char* sql;
};
constexpr CacheIndex kCacheIndexes[] = {
    {"ix_sync_remote_docs_ban_id",
     "CREATE INDEX IF NOT EXISTS ix_sync_remote_docs_ban_id ON sync_remote.documents ((data ->> 'id_hash')) "
     "WHERE doc_type = 'customer' AND data -> 'is_banned' = 'true'::jsonb"},
    {"ix_sync_remote_docs_ban_nd",
     "CREATE INDEX IF NOT EXISTS ix_sync_remote_docs_ban_nd ON sync_remote.documents ((data ->> 'name_dob_hash')) "
     "WHERE doc_type = 'customer' AND data -> 'is_banned' = 'true'::jsonb"},
    {"ix_sync_remote_docs_for_sale",
     "CREATE INDEX IF NOT EXISTS ix_sync_remote_docs_for_sale ON sync_remote.documents (owner_store) "
     "WHERE doc_type = 'item' AND data ->> 'status' IN ('available', 'listed_ebay')"},
};

constexpr std::string_view kCacheIndexesInPlace =
    "SELECT count(*) AS n FROM pg_indexes WHERE schemaname = 'sync_remote' AND tablename = 'documents' "
    "AND indexname = ANY($1::text[])";

}  // namespace

void install_cache_indexes(db::Session& db) {
  std::string names = "{";
  for (const auto& ix : kCacheIndexes) names += std::string(names.size() > 1 ? "," : "") + ix.name;
  names += "}";
  const auto have = db.exec(kCacheIndexesInPlace, names)[0]["n"].int64();
  db.commit();
  if (have == static_cast<long long>(std::size(kCacheIndexes))) return;
  // The cache's only writer is the pull; the time-out keeps a busy reader
  // from holding the cycle up. A miss is made good by the next cycle.
  db.exec("SET LOCAL lock_timeout = '5s'");
  for (const auto& ix : kCacheIndexes) db.exec(ix.sql);
  db.commit();
}

// ------------------------------------------------------------ cycle

namespace {

constexpr std::string_view kUnstoredError =
    "The last sync failed, and its message could not be stored; the server's log has it.";

// The failure's message becomes last_error, cut to 500 characters. Should
// the database refuse it all the same, a plain sentence takes its place:
// an earlier failure (or none, after a success) must never stand for this
// one.
void record_failure(db::Session& db, const std::string& message) {
  for (const std::string& text : {unicode::cut(message, 500), std::string(kUnstoredError)}) {
    try {
      db.rollback();
      _state_set(db, "last_error", text);
      db.commit();
      return;
    } catch (const std::exception& e) {
      log_line("sync", std::string("last_error not stored: ") + e.what());
    }
  }
  try {
    db.rollback();
  } catch (...) {
  }
}

}  // namespace

int _interval() {
  const auto v = whole_number(env::get("SYNC_INTERVAL_SECONDS").value_or("60"));
  if (!v) return 60;
  // No upper bound beyond what an int holds.
  return static_cast<int>(std::clamp<long long>(*v, 5, std::numeric_limits<int>::max()));
}

Json run_cycle(std::string_view trigger) {
  std::unique_lock lock(g_cycle_lock, std::try_to_lock);
  if (!lock.owns_lock()) return Json{{"ran", false}, {"reason", "a sync is already running"}};
  std::optional<db::Session> db;
  try {
    db.emplace();
    const auto start = std::chrono::steady_clock::now();
    if (!is_paired(&*db)) return Json{{"ran", false}, {"reason", "not linked"}};
    Config cfg = config(&*db);
    const Key key = hubclient::load_or_create_key();
    // The cycle's calls share a connection to the Hub, closed at its end.
    const http::KeepAlive connection;
    try {
      install_cache_indexes(*db);
    } catch (const db::DbError& e) {
      // Lookups still answer without them; the next cycle tries again.
      db->rollback();
      log_line("sync", std::string("cache indexes not made: ") + e.what());
    }
    _state_set(*db, "last_attempt_at", hubclient::utc_now_text());
    db->commit();
    const long long pushed = _publish(*db, cfg, key);
    const bool rolled = _publish_rollups(*db, cfg, key);
    const long long pulled = _pull(*db, cfg, key);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Json result{{"ran", true},     {"pushed", pushed},
                      {"pulled", pulled}, {"rollups", rolled},
                      {"seconds", std::round(secs * 100) / 100}, {"trigger", std::string(trigger)}};
    _state_set(*db, "last_ok_at", hubclient::utc_now_text());
    _state_set(*db, "last_error", std::nullopt);
    _state_set(*db, "last_result", result.dump());
    db->commit();
    return result;
  } catch (const std::exception& e) {
    const bool hub = dynamic_cast<const HubError*>(&e) != nullptr;
    const std::string message = hub ? std::string(e.what()) : type_name(e) + ": " + e.what();
    if (db) record_failure(*db, message);
    log_line("sync", "cycle failed: " + message);
    return Json{{"ran", false}, {"error", message}};
  }
}

void start_loop() {
  if (g_loop_started.load() || env::get("SYNC_LOOP").value_or("1") == "0") return;
  g_loop_started = true;
  std::thread([] {
    pthread_setname_np(pthread_self(), "qx-sync-link");
    // At start-up, so a cache restored from a backup made before these
    // indexes is looked up by them before the first cycle.
    try {
      db::Session s;
      install_cache_indexes(s);
    } catch (const std::exception& e) {
      log_line("sync", std::string("cache indexes not made: ") + e.what());
    }
    // The pauses end when the process stops; a cycle in progress is let
    // finish, and none starts after.
    if (!stop_point::pause(std::chrono::seconds(5))) return;
    do {
      const auto pass = stop_point::begin_pass();
      if (!pass) return;
      try {
        if (is_paired()) run_cycle();
      } catch (const std::exception& e) {
        log_line("sync", std::string("loop error: ") + e.what());
      } catch (...) {
        log_line("sync", "loop error: ");
      }
    } while (stop_point::pause(std::chrono::seconds(_interval())));
  }).detach();
}

// ------------------------------------------------------------ status

Status status() {
  db::Session s;
  const Config cfg = config(&s);
  Status out;
  out.linked = !cfg.hub_url.empty();
  std::optional<std::string> last_result;
  if (out.linked) {
    for (auto& [k, v] : _state_all(s)) {
      if (k == "last_ok_at")
        out.last_ok_at = v;
      else if (k == "last_attempt_at")
        out.last_attempt_at = v;
      else if (k == "last_error")
        out.last_error = v;
      else if (k == "last_result") last_result = v;
    }
    const db::Result rows = s.exec(
        "SELECT st.store_id::text AS store_id, st.code, st.name, st.last_seen, st.pos_version, "
        "(SELECT count(*) FROM sync_remote.documents d WHERE d.owner_store = st.store_id AND d.doc_type = 'item' "
        "AND d.data->>'status' IN ('available', 'listed_ebay')) AS items_for_sale "
        "FROM sync_remote.stores st ORDER BY st.code");
    for (const auto& r : rows) {
      const auto seen = r["last_seen"].opt_timestamp();
      out.other_stores.push_back(
          {.store_id = r["store_id"].text(),
           .code = r["code"].text(),
           .name = r["name"].text(),
           .last_seen = seen ? std::optional<std::string>(to_iso(*seen)) : std::nullopt,
           .pos_version = r["pos_version"].is_null()
                              ? std::nullopt
                              : std::optional<std::string>(r["pos_version"].text()),
           .items_for_sale = r["items_for_sale"].int64()});
    }
  }
  if (out.last_ok_at && !out.last_ok_at->empty())
    if (auto t = parse_timestamp(*out.last_ok_at))
      out.lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(utc_now() - *t).count();
  if (out.last_error && out.last_error->empty()) out.last_error.reset();

  if (!out.linked)
    out.health = "off";
  else if (out.last_error)
    out.health = "error";
  else if (!out.lag_seconds)
    out.health = "pending";
  else if (*out.lag_seconds > 14400)
    out.health = "error";
  else if (*out.lag_seconds > 900)
    out.health = "behind";
  else
    out.health = "ok";
  out.needs_relink = out.linked && !is_paired(&s);
  if (out.needs_relink) {
    out.health = "error";
    out.last_error = kRelinkMessage;
  } else if (out.linked && bans::stored_key(&s).unreadable) {
    out.health = "error";
    std::string message(bans::UNREADABLE_KEY_STATUS);
    if (out.last_error) message += " The last sync failed: " + *out.last_error;
    out.last_error = std::move(message);
  }
  if (last_result && !last_result->empty()) out.last_result = Json::parse(*last_result);

  auto given = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  out.store_id = given(cfg.store_id);
  out.store_code = given(cfg.store_code);
  out.store_name = given(cfg.store_name);
  out.hub_url = given(cfg.hub_url);
  out.hub_urls = cfg.hub_urls;
  out.via = hubclient::via(cfg.hub_url);
  out.hub_name = given(cfg.hub_name);
  out.paired_at = given(cfg.paired_at);
  out.interval_seconds = _interval();
  return out;
}

}  // namespace corvance::sync::link
