#include "hub/linkapi.h"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api/model.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_nesting.h"
#include "core/log.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "hub/audit.h"
#include "hub/auth.h"
#include "hub/keys.h"
#include "hub/relay.h"
#include "hub/rows.h"
#include "integrations/sync/docs_reader.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::hub_linkapi {

namespace seal = sync::seal;
namespace signing = sync::signing;

namespace {

std::string random_b64(std::size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return signing::b64(raw);
}

void escape_into(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  out += '"';
  for (char32_t c : unicode::decode_utf8(utf8)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          const unsigned v = static_cast<unsigned>(c) - 0x10000;
          u(0xD800 + (v >> 10));
          u(0xDC00 + (v & 0x3FF));
        } else {
          u(static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

void dump_into(std::string& out, const Json& v, bool spaced) {
  const char* comma = spaced ? ", " : ",";
  const char* colon = spaced ? ": " : ":";
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += comma;
      first = false;
      escape_into(out, k);
      out += colon;
      dump_into(out, item, spaced);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += comma;
      first = false;
      dump_into(out, item, spaced);
    }
    out += ']';
  } else if (v.is_string()) {
    escape_into(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

// Python's truth of a JSON value.
bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The feed's whole-number reading of a cursor or page size; anything else
// ends the request as a server error.
long long to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw std::runtime_error("number out of range");
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw std::runtime_error("number out of range");
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = unicode::strip(v.get_ref<const std::string&>());
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
    if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::runtime_error("not a whole number");
    return std::stoll(s);  // out_of_range for a number no cursor can be
  }
  throw std::runtime_error("not a whole number");
}

// Whether compact JSON text holds an escaped NUL character.
bool escapes_nul(std::string_view json) {
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // the escaped character
  }
  return false;
}

std::optional<std::string> peer(const api::Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

std::vector<std::string> urls() { return hub_relay::link_urls(); }

Json opened_object(const api::Request& req, const hub::Node& node) {
  Json body = _open(req, node);
  if (!body.is_object()) throw std::runtime_error("the opened body is not a JSON object");
  return body;
}

// As opened_object, for a body that lists documents: each document's data
// stays the text it came as, checked and measured, never built and printed
// again. The same refusals as _open.
sync::DocsText opened_docs(const api::Request& req, const hub::Node& node) {
  sync::DocsText out;
  std::string plain;
  try {
    plain = seal::open_(_key_for(node), req.body, req.method, req.path, "req");
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception&) {
    throw HttpError(400, NOT_OPENED);
  }
  if (plain.empty()) {
    out.value = Json::object();
    return out;
  }
  if (nesting_past(plain, kMaxJsonDepth)) throw HttpError(400, TOO_DEEP);
  if (!sync::read_docs(plain, out)) throw HttpError(400, NOT_OPENED);
  if (!out.value.is_object()) throw std::runtime_error("the opened body is not a JSON object");
  return out;
}

}  // namespace

bool supported_contract(std::string_view contract) {
  return std::find(SUPPORTED_CONTRACTS.begin(), SUPPORTED_CONTRACTS.end(), contract) !=
         SUPPORTED_CONTRACTS.end();
}

std::string dumps(const Json& value, bool spaced) {
  std::string out;
  dump_into(out, value, spaced);
  return out;
}

// ------------------------------------------------------------ frame

std::string _key_for(const hub::Node& node) {
  if (!node.seal_key || node.seal_key->empty()) throw HttpError(426, NO_SEAL_KEY);
  return seal::shared_key(hub_keys::seal_private_key(), *node.seal_key);
}

Json _open(const api::Request& req, const hub::Node& node) {
  try {
    const std::string key = _key_for(node);
    const std::string plain = seal::open_(key, req.body, req.method, req.path, "req");
    if (plain.empty()) return Json::object();
    return api::parse_json(plain);
  } catch (const HttpError&) {
    throw;
  } catch (const api::JsonTooDeep&) {
    throw HttpError(400, TOO_DEEP);
  } catch (const std::exception&) {
    throw HttpError(400, NOT_OPENED);
  }
}

namespace {

api::Response reply_text(const api::Request& req, std::string_view key, const std::string& json) {
  // Bound to this request, so the store can't be handed an old reply. The
  // request body has opened by now, so it is a sealed body.
  return api::Response::text(200, seal::seal(key, json, req.method, req.path, "resp", seal::reply_binding(req.body)),
                             std::string(seal::CONTENT_TYPE));
}

}  // namespace

api::Response _reply(const api::Request& req, std::string_view key, const Json& obj) {
  return reply_text(req, key, dumps(obj));
}

namespace {
constexpr std::string_view kCompanyKey = "SELECT value FROM hub_settings WHERE key = 'company_key'";
constexpr std::string_view kOtherStores =
    "SELECT store_id, code, name, last_seen, pos_version FROM nodes WHERE revoked_at IS NULL AND id <> $1 ORDER BY code";
}  // namespace

std::string company_key(db::Session& db) {
  auto read = [&]() -> std::string {
    auto r = db.exec(kCompanyKey);
    return r.empty() || r[0]["value"].is_null() ? std::string() : r[0]["value"].text();
  };
  if (std::string have = read(); !have.empty()) return have;
  // A concurrent first mint is waited for by the conflict; its committed
  // value then wins over ours, so every caller hands out the stored one.
  db.exec(
      "INSERT INTO hub_settings (key, value) VALUES ('company_key', $1) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value "
      "WHERE hub_settings.value IS NULL OR hub_settings.value = ''",
      random_b64(32));
  return read();
}

std::string upper_alnum(std::string_view text, std::size_t limit) {
  icu::UnicodeString upper =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  upper.toUpper(icu::Locale::getRoot());
  icu::UnicodeString kept;
  std::size_t count = 0;
  for (int32_t i = 0; i < upper.length() && count < limit;) {
    const UChar32 c = upper.char32At(i);
    if (u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      kept.append(c);
      ++count;
    }
    i += U16_LENGTH(c);
  }
  std::string utf8;
  kept.toUTF8String(utf8);
  return utf8;
}

std::string hash_code(std::string_view code) { return security::sha256_hex(upper_alnum(code)); }

PairBody parse_pair_body(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("not an object");
  PairBody b;
  const std::pair<const char*, std::string*> fields[] = {
      {"invite_code", &b.invite_code}, {"public_key", &b.public_key}, {"store_id", &b.store_id},
      {"store_name", &b.store_name},   {"pos_version", &b.pos_version}, {"contract", &b.contract}};
  for (const auto& [k, v] : value.items()) {
    auto f = std::find_if(std::begin(fields), std::end(fields), [&](const auto& p) { return k == p.first; });
    if (f == std::end(fields)) throw std::invalid_argument("unknown member " + k);
    if (!v.is_string()) throw std::invalid_argument(k + " is not text");
    *f->second = v.get<std::string>();
  }
  for (const char* required : {"invite_code", "public_key", "store_id", "store_name", "contract"})
    if (!value.contains(required)) throw std::invalid_argument(std::string(required) + " is missing");
  return b;
}

api::Response ca_certificate(api::Request&) {
  auto pem = hub_keys::ca_pem();
  if (!pem || pem->empty()) throw HttpError(404, "This Hub isn't serving TLS.");
  return api::Response::text(200, *pem, "application/x-pem-file");
}

// ------------------------------------------------------------ pairing

// The pairing answer: the Hub's reply sealed to the store's pairing key,
// base64.
struct PairReplyOut {
  static constexpr std::string_view model_name = "LinkPairReply";
  std::string box{};
  static constexpr auto fields() { return std::tuple{api::field("box", &PairReplyOut::box)}; }
  static constexpr api::ModelRules rules{.answer = true};
};

api::Response pair(api::Request& req) {
  if (req.body.size() > MAX_PAIR_BODY) throw HttpError(413, "Request body too large.");
  std::string x, key, sealed_box;
  PairBody body;
  try {
    const Json outer = api::parse_json(req.body);
    if (!outer.is_object() || !outer.contains("x") || !outer.contains("box"))
      throw std::invalid_argument("no x or box");
    const Json& xv = outer["x"];
    x = xv.is_string() ? xv.get<std::string>() : xv.dump();
    key = seal::shared_key(hub_keys::seal_private_key(), x);
    const Json& box = outer["box"];
    if (!box.is_string()) throw std::invalid_argument("box is not text");
    sealed_box = signing::unb64(box.get<std::string>());
    const std::string plain = seal::open_(key, sealed_box, "POST", req.path, "req");
    body = parse_pair_body(api::parse_json(plain));
  } catch (const api::JsonTooDeep&) {
    throw HttpError(400, TOO_DEEP);
  } catch (const std::exception&) {
    throw HttpError(400, PAIR_DAMAGED);
  }
  const std::optional<std::string> ip = peer(req);

  if (!supported_contract(body.contract))
    throw HttpError(400, "This Hub doesn't speak " + body.contract + ". Update the Hub.");
  // Texts the node's columns can't hold are refused before anything is
  // written, rather than failing half-way through.
  if (unicode::decode_utf8(body.store_id).size() > 36 || unicode::decode_utf8(body.public_key).size() > 80 ||
      unicode::decode_utf8(x).size() > 80 || unicode::decode_utf8(body.pos_version).size() > 40)
    throw HttpError(400, "The store's pairing details are too long for this Hub.");

  db::Session db;
  const Timestamp now = utc_now();
  // Locked, so a second redemption of the same invite waits and then sees
  // it used.
  auto inv = db.exec("SELECT * FROM invites WHERE code_hash = $1 ORDER BY id LIMIT 1 FOR UPDATE",
                     hash_code(body.invite_code));
  std::optional<hub::Invite> invite;
  if (!inv.empty()) invite = db::read_row<hub::Invite>(inv[0]);
  if (!invite || invite->used_at || invite->expires_at < now) {
    db.rollback();
    hub_audit::record(db, "link.pair_refused", unicode::cut(body.store_name, 120),
                      "bad, used or expired invite code", ip);
    db.commit();
    throw HttpError(400, INVITE_REFUSED);
  }

  auto same = db.exec("SELECT * FROM nodes WHERE store_id = $1", body.store_id);
  std::optional<hub::Node> node;
  if (!same.empty()) node = db::read_row<hub::Node>(same[0]);
  if (node && !node->revoked_at)
    throw HttpError(409, "This store is already linked as " + node->code +
                             ". Revoke it on the Hub first if this PC replaces it.");
  const std::string code_taken = "Store code " + invite->store_code + " is already in use on this Hub.";
  // A revoked node of another store still holds its code (codes are unique
  // over all nodes): refused the same way as a live one.
  if (!db.exec("SELECT 1 FROM nodes WHERE code = $1 AND ($2::text IS NULL OR id::text <> $2::text)", invite->store_code,
               node ? std::optional<std::string>(node->id) : std::nullopt)
           .empty())
    throw HttpError(409, code_taken);

  const bool revive = node.has_value();
  if (!revive) {
    node = hub::Node{};
    node->id = uuid4();
    node->store_id = body.store_id;
  }
  node->revoked_at.reset();
  node->code = invite->store_code;
  node->name = invite->store_name;
  node->public_key = body.public_key;
  node->seal_key = x;
  node->pos_version = body.pos_version;
  node->contract = body.contract;
  node->paired_at = now;
  try {
    *node = revive ? hub::update(db, *node) : hub::insert(db, *node);
  } catch (const db::DbError& e) {
    // Another pairing of this store or this code got there first.
    if (e.is_unique_violation()) throw HttpError(409, code_taken);
    throw;
  }
  invite->used_at = utc_now();
  invite->used_by_node = node->id;
  hub::update(db, *invite);
  hub_audit::record(db, "link.pair", "store " + node->code,
                    node->name + " linked (POS " + body.pos_version + ")", ip);

  // The whole reply is built and sealed before the one commit: a failure
  // here leaves no node paired and no invite used.
  auto hub_name = db.exec("SELECT value FROM hub_settings WHERE key = 'hub_name'");
  Json reply = Json::object();
  reply["node_id"] = node->id;
  reply["store_code"] = node->code;
  reply["store_name"] = node->name;
  reply["hub_name"] = hub_name.empty() || hub_name[0]["value"].is_null() ? std::string() : hub_name[0]["value"].text();
  reply["hub_urls"] = urls();
  reply["company_key"] = company_key(db);
  const std::string sealed =
      seal::seal(key, dumps(reply, true), "POST", req.path, "resp", seal::reply_binding(sealed_box));
  try {
    db.commit();
  } catch (const db::DbError& e) {
    if (e.is_unique_violation()) throw HttpError(409, code_taken);
    throw;
  }
  return api::json_response(api::to_json(PairReplyOut{.box = signing::b64(sealed)}));
}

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
  const sync::DocsText opened = opened_docs(req, node);
  const Json& body = opened.value;
  const Json* contract = member(body, "contract");
  if (!contract || !contract->is_string() || !supported_contract(contract->get_ref<const std::string&>())) {
    std::string text = !contract || contract->is_null() ? "None"
                       : contract->is_string()           ? contract->get<std::string>()
                       : contract->is_boolean()          ? (contract->get<bool>() ? "True" : "False")
                                                         : contract->dump();
    throw HttpError(400, "Unsupported contract " + text);
  }
  const Json* docs = member(body, "docs");
  if (docs && !docs->is_null() && !docs->is_array()) throw HttpError(400, "The pushed docs are not a list.");
  const std::size_t n = docs && docs->is_array() ? docs->size() : 0;
  if (n > MAX_PUSH_DOCS)
    throw HttpError(413, "A push carries at most " + std::to_string(MAX_PUSH_DOCS) + " documents.");
  const std::string key = _key_for(node);

  // Each document's data as it will be stored, measured before anything is
  // locked or written: one oversized record refuses the whole batch. Empty
  // for data that counts as none (stored as an empty object).
  std::vector<std::string> data_texts(n);
  for (std::size_t i = 0; i < n && i < opened.data.size(); ++i) {
    if (opened.falsy[i] || !opened.data[i]) continue;
    data_texts[i] = *opened.data[i];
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
    const Json& d = (*docs)[i];
    const Json* type = d.is_object() ? member(d, "type") : nullptr;
    const Json* id = d.is_object() ? member(d, "id") : nullptr;
    const Json* version = d.is_object() ? member(d, "version") : nullptr;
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
                  .deleted = truthy(member(d, "deleted"))};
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
  return _reply(req, key, Json{{"accepted", accepted}, {"unchanged", unchanged}, {"refused", refused}});
}

// ------------------------------------------------------------ change feed

namespace {

// The next page of the other stores' documents: each store's run from the
// cursor on, by its (owner, sequence) index, merged, so a store alone on the
// Hub reads none of its own documents. One row past `limit` tells whether
// more follow; `fetched` counts the rows the count limit let through, before
// the byte cut. Each row's data is turned into text once, after the merge,
// and that text is both measured and sent.
const char* const kFeedPage = R"(
SELECT p.doc_type, p.global_id, p.store_id, p.version, p.deleted, p.data, p.hub_seq, p.fetched
FROM (SELECT w.*, sum(w.size) OVER (ORDER BY w.hub_seq) AS upto, count(*) OVER () AS fetched
      FROM (SELECT t.*, octet_length(t.data) AS size
            FROM (SELECT m.doc_type, m.global_id, m.store_id, m.version, m.deleted, m.data::text AS data, m.hub_seq
                  FROM (SELECT d.doc_type, d.global_id, n.store_id, d.version, d.deleted, d.data, d.hub_seq
                        FROM nodes n CROSS JOIN LATERAL (
                               SELECT * FROM documents d WHERE d.owner_node = n.id AND d.hub_seq > $1
                               ORDER BY d.hub_seq LIMIT $3) d
                        WHERE n.id <> $2 ORDER BY d.hub_seq LIMIT $3) m
                  OFFSET 0) t) w) p
WHERE p.upto - p.size < $4
ORDER BY p.hub_seq)";

// JSON text of a string from the database (valid UTF-8); ids, types and
// versions almost never need an escape and go in as they are.
void quoted(std::string& out, const std::string& text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (!plain) {
    out += Json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

namespace {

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
  const Json* since_v = member(body, "since");
  const Json* limit_v = member(body, "limit");
  const long long since = since_v ? to_int(*since_v) : 0;
  const long long limit = std::clamp<long long>(limit_v ? to_int(*limit_v) : 500, 1, 1000);

  // The page is cut by count and by bytes: the rows' data sizes are summed
  // in the database, and only the rows that start below the byte budget
  // come back, so neither the Hub nor the store ever holds more than about
  // one budget of documents.
  // The other stores and the company key come in the same exchange.
  db.prefetch(kOtherStores, {db::to_param(node.id)});
  db.prefetch(kCompanyKey, {});
  std::optional<db::Result> ahead = feed_ahead().take(node.id, since, limit);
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
  std::string out;
  out.reserve(size);
  out += "{\"docs\":[";
  const std::size_t empty = out.size();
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
    if (out.size() > empty) out += ',';
    out += "{\"type\":";
    quoted(out, r["doc_type"].text());
    out += ",\"id\":";
    quoted(out, r["global_id"].text());
    out += ",\"owner\":";
    quoted(out, r["store_id"].text());
    out += ",\"version\":";
    if (r["version"].is_null()) out += "null";
    else quoted(out, r["version"].text());
    out += r["deleted"].boolean() ? ",\"deleted\":true,\"data\":" : ",\"deleted\":false,\"data\":";
    out += data;
    out += ",\"hub_seq\":";
    out += std::to_string(next);
    out += '}';
  }
  out += "],";
  Json stores = Json::array();
  for (const auto& r : db.exec(kOtherStores, node.id))
    stores.push_back(Json{{"store_id", r["store_id"].text()},
                          {"code", r["code"].text()},
                          {"name", r["name"].text()},
                          {"last_seen", api::opt_time(r["last_seen"].opt_timestamp())},
                          {"pos_version", api::opt_text(r["pos_version"].opt_str())}});
  db.defer("UPDATE nodes SET last_pull_at = $1 WHERE id = $2", {db::to_param(utc_now()), db::to_param(node.id)});
  const std::string key = _key_for(node);
  Json rest{{"stores", std::move(stores)}, {"next", next}, {"more", more}};
  rest["hub_urls"] = urls();
  rest["company_key"] = company_key(db);
  db.commit();
  out.append(dumps(rest), 1);  // the rest in its order, after `docs`
  return reply_text(req, key, out);
}

// ------------------------------------------------------------ daily figures

api::Response rollups(api::Request& req) {
  db::Session db;
  const hub::Node node = hub_auth::signed_node(req, db);
  const Json body = opened_object(req, node);
  const Timestamp now = utc_now();
  const Json* days_v = member(body, "days");
  const Json days = days_v ? *days_v : Json::array();
  if (!days.is_array()) throw std::runtime_error("days is not a list");
  for (const auto& day : days) {
    if (!day.is_object() || !day.contains("date") || !day.contains("summary") || !day["date"].is_string())
      throw std::runtime_error("a day entry is not an object with date and summary");
    auto date = parse_date(day["date"].get_ref<const std::string&>());
    if (!date) throw std::runtime_error("a day's date is not an ISO date");
    std::string summary = day["summary"].dump();
    if (escapes_nul(summary)) throw HttpError(400, "Daily figures can't hold a NUL character.");
    // Later entries of the same date replace earlier ones, whole.
    db.exec(
        "INSERT INTO daily_rollups (node_id, business_date, summary, received_at) VALUES ($1, $2, $3::jsonb, $4) "
        "ON CONFLICT (node_id, business_date) DO UPDATE SET summary = EXCLUDED.summary, "
        "received_at = EXCLUDED.received_at",
        node.id, *date, summary, now);
  }
  if (const Json* book = member(body, "loan_book"); book && !book->is_null()) {
    std::string text = book->dump();
    if (escapes_nul(text)) throw HttpError(400, "A loan book can't hold a NUL character.");
    db.exec("UPDATE nodes SET loan_book = $1::jsonb, loan_book_at = $2 WHERE id = $3", text, now, node.id);
  }
  const std::string key = _key_for(node);
  db.commit();
  return _reply(req, key, Json{{"ok", true}, {"days", days.size()}});
}

api::Router router() {
  // Signed calls carry sealed bodies both ways; only pairing answers JSON.
  // Each takes the body its callers send: pairing a small unsigned one, the
  // signed calls a whole push or page request.
  const api::AnswerDoc sealed = api::file_answer(std::string(seal::CONTENT_TYPE));
  const api::RouteDoc signed_call{.answer = sealed, .max_body_bytes = hub_auth::MAX_SIGNED_BODY};
  return api::Router{{"GET", "/ca", ca_certificate, {.answer = api::file_answer("application/x-pem-file")},
                      "Get the Hub's CA certificate"},
                     {"POST", "/pair", pair, {.answer = api::answer<PairReplyOut>(), .max_body_bytes = MAX_PAIR_BODY},
                      "Pair a store with the Hub using a link key"},
                     {"POST", "/push", push, signed_call, "Publish a store's changed records"},
                     {"POST", "/rollups", rollups, signed_call, "Publish a store's daily figures"},
                     {"POST", "/changes", changes, signed_call, "Read the other stores' records since a cursor"}};
}

}  // namespace corvance::hub_linkapi
