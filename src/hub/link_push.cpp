// The store API's push: a store's changed records, stored in push order
// under the ingest lock.
#include "hub/linkapi.h"

#include <algorithm>
#include <unordered_set>

#include "core/errors.h"
#include "core/time.h"
#include "core/uuid.h"
#include "hub/auth.h"
#include "hub/link_shared.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_linkapi {

namespace wire = sync::wire;

// ------------------------------------------------------------ push

namespace {

struct PushedDoc {
  std::size_t at;  // place in the batch, whose data text it uses
  std::string doc_type;
  std::string global_id;
  std::optional<std::string> version;
  bool deleted = false;
};

// A run of pushed documents (no record twice) is loaded with COPY into a
// table of the connection's own (made once per connection, emptied at every
// commit): the database reads the rows far faster than it takes apart one
// JSON parameter holding them all.
constexpr std::string_view kPushedRowsTable =
    "CREATE TEMP TABLE IF NOT EXISTS hub_pushed_rows (i int, t text, g text, v text, del boolean, d jsonb) "
    "ON COMMIT DELETE ROWS";
constexpr std::string_view kCopyPushedRows = "COPY hub_pushed_rows (i, t, g, v, del, d) FROM STDIN";

// Then one statement stores the run. Each record is looked up by its key
// (never a scan of the table, whatever the planner thinks of its size); one
// owned by another store is refused and one identical to the stored row is
// left alone; the others draw sequence numbers in push order (the k-th
// smallest number drawn goes to the k-th record taken) and are written. A
// record the Hub has never seen is a plain insert: only pushes write this
// table, one at a time under the ingest lock, so nothing else can have
// added it since the look-up. A changed record is updated in place: a
// deletion keeps the last data the record had, and the update never moves
// a record to another store. Answers the three counts.
constexpr std::string_view kStorePushed = R"(
WITH u AS MATERIALIZED (
  SELECT u.*, h.owner_node AS owner,
         (h.version IS NOT DISTINCT FROM u.v AND h.deleted = u.del AND h.data = u.d) AS same
  FROM hub_pushed_rows u
  LEFT JOIN LATERAL (
    SELECT d.owner_node, d.version, d.deleted, d.data FROM documents d
    WHERE d.doc_type = u.t AND d.global_id = u.g LIMIT 1) h ON true),
taken AS MATERIALIZED (
  SELECT u.*, row_number() OVER (ORDER BY u.i) AS r FROM u
  WHERE u.owner IS NULL OR (u.owner = $1 AND NOT u.same)),
numbers AS (
  SELECT array_agg(n.s ORDER BY n.s) AS s
  FROM (SELECT nextval('hub_seq') AS s FROM generate_series(1, (SELECT count(*) FROM taken))) n),
fresh AS (
  INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at,
                         received_at)
  SELECT k.t, k.g, $1, k.v, k.del, k.d, n.s[k.r], $2::timestamp, $2::timestamp
  FROM taken k CROSS JOIN numbers n WHERE k.owner IS NULL ORDER BY k.r
  RETURNING 1),
changed AS (
  INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at,
                         received_at)
  SELECT k.t, k.g, $1, k.v, k.del, k.d, n.s[k.r], $2::timestamp, $2::timestamp
  FROM taken k CROSS JOIN numbers n WHERE k.owner IS NOT NULL ORDER BY k.r
  ON CONFLICT (doc_type, global_id) DO UPDATE SET version = EXCLUDED.version, deleted = EXCLUDED.deleted,
    hub_seq = EXCLUDED.hub_seq, received_at = EXCLUDED.received_at,
    data = CASE WHEN EXCLUDED.deleted THEN documents.data ELSE EXCLUDED.data END
  WHERE documents.owner_node = EXCLUDED.owner_node
  RETURNING 1)
SELECT (SELECT count(*) FROM fresh) + (SELECT count(*) FROM changed) AS accepted,
       (SELECT count(*) FROM u WHERE owner = $1 AND same) AS unchanged,
       (SELECT count(*) FROM u WHERE owner <> $1) AS refused)";

// A run none of whose records the Hub holds (a first link is nothing but
// such runs) takes its sequence numbers in one statement and goes in with
// COPY, the k-th smallest number to the k-th record: the same rows the
// statement above writes for it, without its look-ups and joins. The
// numbers are drawn only when no record of the run is held; otherwise no
// row comes back and the run goes through the statement above.
constexpr std::string_view kFreshRunNumbers = R"(
WITH k AS (SELECT e.k ->> 0 AS t, e.k ->> 1 AS g FROM jsonb_array_elements($1::jsonb) AS e(k)),
held AS (
  SELECT count(*) AS n FROM k CROSS JOIN LATERAL (
    SELECT 1 FROM documents d WHERE d.doc_type = k.t AND d.global_id = k.g LIMIT 1) d)
SELECT nextval('hub_seq') AS s FROM generate_series(1, $2::int) WHERE (SELECT n FROM held) = 0)";
constexpr std::string_view kCopyFreshRun =
    "COPY documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, received_at) "
    "FROM STDIN";

std::optional<std::string_view> version_of(const PushedDoc& d) {
  return d.version ? std::optional<std::string_view>(*d.version) : std::nullopt;
}

std::string_view stored_data(const std::vector<std::string>& data_texts, const PushedDoc& d) {
  return data_texts[d.at].empty() ? std::string_view("{}") : std::string_view(data_texts[d.at]);
}

bool store_fresh_run(db::Session& db, const std::string& node_id, const Timestamp& now,
                     const std::vector<PushedDoc>& run, const std::vector<std::string>& data_texts) {
  std::string keys = "[";
  for (const PushedDoc& d : run) {
    if (keys.size() > 1) keys += ',';
    keys += '[' + Json(d.doc_type).dump() + ',' + Json(d.global_id).dump() + ']';
  }
  keys += ']';
  const db::Result r = db.exec(kFreshRunNumbers, keys, static_cast<long long>(run.size()));
  if (r.size() != run.size()) return false;
  std::vector<long long> numbers;
  numbers.reserve(r.size());
  for (const auto& row : r) numbers.push_back(row["s"].int64());
  std::sort(numbers.begin(), numbers.end());
  const std::string stamp = *db::to_param(now);
  std::string rows;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const PushedDoc& d = run[i];
    db::copy_row(rows, {d.doc_type, d.global_id, node_id, version_of(d), d.deleted ? "t" : "f", stored_data(data_texts, d),
                        std::to_string(numbers[i]), stamp, stamp});
  }
  db.copy_in(kCopyFreshRun, rows);
  return true;
}

void store_pushed(db::Session& db, const std::string& node_id, const Timestamp& now, const std::vector<PushedDoc>& run,
                  const std::vector<std::string>& data_texts, long long& accepted, long long& unchanged,
                  long long& refused) {
  if (run.empty()) return;
  if (store_fresh_run(db, node_id, now, run, data_texts)) {
    accepted += static_cast<long long>(run.size());
    return;
  }
  // The batch's data goes on as the text it was measured in: no document
  // is copied or printed again.
  std::string rows;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const PushedDoc& d = run[i];
    db::copy_row(rows, {std::to_string(i), d.doc_type, d.global_id, version_of(d), d.deleted ? "t" : "f",
                        stored_data(data_texts, d)});
  }
  // The notice that the table is there already is of no interest; an
  // earlier run of the same push left its rows behind.
  db.defer("SET LOCAL client_min_messages = warning", {});
  db.defer(kPushedRowsTable, {});
  db.defer("DELETE FROM hub_pushed_rows", {});
  db.copy_in(kCopyPushedRows, rows);
  const db::Result r = db.exec(kStorePushed, node_id, now);
  accepted += r[0]["accepted"].int64();
  unchanged += r[0]["unchanged"].int64();
  refused += r[0]["refused"].int64();
}

}  // namespace

api::Response push(api::Request& req) {
  db::Session db;
  const hub::Node node = hub_auth::signed_node(req, db);
  // Documents past the most a push carries are never built: the push is
  // refused for them below, once the contract has been checked.
  std::string binding;
  sync::DocsText opened = opened_docs(req, node, MAX_PUSH_DOCS, binding);
  const wire::Push body = wire::read_push(opened.value);
  const Json* contract = body.contract;
  if (!contract || !contract->is_string() || !supported_contract(contract->get_ref<const std::string&>())) {
    std::string text = !contract || contract->is_null() ? "None"
                       : contract->is_string()           ? contract->get<std::string>()
                       : contract->is_boolean()          ? (contract->get<bool>() ? "True" : "False")
                                                         : contract->dump();
    throw DomainError("Unsupported contract " + text);
  }
  const Json* docs = body.docs;
  if (docs && !docs->is_null() && !docs->is_array()) throw DomainError("The pushed docs are not a list.");
  const std::size_t n = docs && docs->is_array() ? docs->size() : 0;
  if (opened.docs_count > MAX_PUSH_DOCS)
    throw HttpError(413, "A push carries at most " + std::to_string(MAX_PUSH_DOCS) + " documents.");
  const std::string key = _key_for(node);

  // Each document's data as it will be stored, measured before anything is
  // locked or written: one oversized record refuses the whole batch. Empty
  // for data that counts as none (stored as an empty object).
  std::vector<std::string> data_texts(n);
  for (std::size_t i = 0; i < n && i < opened.data.size(); ++i) {
    if (opened.falsy[i] || !opened.data[i]) continue;
    data_texts[i] = std::move(*opened.data[i]);
    if (data_texts[i].size() > MAX_DOC_BYTES)
      throw HttpError(413, "A pushed record holds at most " + std::to_string(MAX_DOC_BYTES >> 20) +
                               " MiB of data; record " + std::to_string(i + 1) + " of the batch is larger.");
  }

  // Held from here to the commit: this batch's hub_seq values become
  // visible together and after every lower one. Taken with the batch's
  // first statement (and before it runs), in the same exchange.
  db.defer("SELECT pg_advisory_xact_lock($1)", {db::to_param(INGEST_LOCK)});
  const Timestamp now = utc_now();
  long long accepted = 0, unchanged = 0, refused = 0;
  std::vector<PushedDoc> run;
  std::unordered_set<std::string> named;
  for (std::size_t i = 0; i < n; ++i) {
    const wire::PushDoc d = wire::read_push_doc((*docs)[i]);
    const Json* type = d.type;
    const Json* id = d.id;
    const Json* version = d.version;
    std::optional<std::string> gid;
    if (type && type->is_string() && id && id->is_string()) gid = canonical_uuid(id->get_ref<const std::string&>());
    if (!gid || (version && !version->is_null() && !version->is_string())) {
      ++refused;
      continue;
    }
    const std::string& doc_type = type->get_ref<const std::string&>();
    const std::optional<std::string> ver =
        version && version->is_string() ? std::optional<std::string>(version->get<std::string>()) : std::nullopt;
    // The database holds no NUL character in a text or a JSON string: such
    // a record is refused like any other malformed one.
    if (doc_type.find('\0') != std::string::npos || (ver && ver->find('\0') != std::string::npos) ||
        escapes_nul(data_texts[i])) {
      ++refused;
      continue;
    }
    PushedDoc doc{.at = i, .doc_type = doc_type, .global_id = *gid, .version = ver,
                  .deleted = wire::truthy(d.deleted)};
    // A record pushed twice in one batch: the second copy is weighed
    // against what the first left, as if pushed after it.
    if (!named.insert(doc.doc_type + '\n' + doc.global_id).second) {
      store_pushed(db, node.id, now, run, data_texts, accepted, unchanged, refused);
      run.clear();
      named = {doc.doc_type + '\n' + doc.global_id};
    }
    run.push_back(std::move(doc));
  }
  store_pushed(db, node.id, now, run, data_texts, accepted, unchanged, refused);
  db.defer("UPDATE nodes SET last_push_at = $1 WHERE id = $2", {db::to_param(now), db::to_param(node.id)});
  db.commit();
  return reply_text(key, dumps(wire::push_reply(accepted, unchanged, refused)), req, binding);
}

}  // namespace corvance::hub_linkapi
