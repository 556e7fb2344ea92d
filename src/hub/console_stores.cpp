// Linked stores with their health and counts, invites and revocation.
#include <openssl/rand.h>

#include <stdexcept>

#include "api/answer_values.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "hub/audit.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/linkapi.h"
#include "hub/keys.h"
#include "hub/relay.h"
#include "hub/rows.h"
#include "integrations/sync/linkkey.h"

namespace corvance::hub_console {

using api::Input;
using api::Json;
using api::Request;
using api::Response;

namespace {

// Health thresholds: a store that checks in every few minutes is "ok".
constexpr double kBehindAfter = 900;
// Both limits are in seconds, as health() measures age: 900 is 15 minutes and 14400 is four hours.
// This one must stay the larger, or no store could ever read as "behind".
constexpr double kOfflineAfter = 14400;

// What stores publish is read, never trusted: a price, quantity or ban flag
// the database can't read as one (a word, a figure past the columns'
// digits) is left out of the sums and counted as skipped, so one store's
// bad record can't break the page for every store.
const std::string kCounts = R"(
WITH v AS (
  SELECT owner_node, doc_type, data,
         doc_type = 'item' AND data->>'status' IN ('available','listed_ebay') AS for_sale,
         CASE WHEN coalesce(btrim(data->>'asking_price'), '') = '' THEN 'none'
              WHEN jsonb_typeof(data->'asking_price') IN ('number','string')
                   AND data->>'asking_price' ~ '^\s*[-+]?([0-9]{1,8}(\.[0-9]{0,2})?|\.[0-9]{1,2})\s*$' THEN 'ok'
              ELSE 'bad' END AS price,
         CASE WHEN coalesce(jsonb_typeof(data->'quantity'), 'null') = 'null' THEN 'none'
              WHEN jsonb_typeof(data->'quantity') IN ('number','string')
                   AND data->>'quantity' ~ '^\s*[-+]?[0-9]{1,9}(\.0*)?\s*$' THEN 'ok'
              ELSE 'bad' END AS quantity,
         )" + ban_state_sql("data") + R"( AS banned
  FROM documents WHERE NOT deleted)
SELECT owner_node,
       count(*) FILTER (WHERE for_sale) AS for_sale,
       coalesce(sum(CASE WHEN for_sale AND price = 'ok' AND quantity <> 'bad'
                         THEN (data->>'asking_price')::numeric *
                              CASE WHEN quantity = 'ok' THEN trunc((data->>'quantity')::numeric) ELSE 1 END
                    END), 0) AS for_sale_value,
       count(*) FILTER (WHERE for_sale AND price = 'bad') AS bad_asking_price,
       count(*) FILTER (WHERE for_sale AND quantity = 'bad') AS bad_quantity,
       count(*) FILTER (WHERE doc_type = 'customer') AS customers,
       count(*) FILTER (WHERE doc_type = 'customer' AND banned = 'yes') AS banned,
       count(*) FILTER (WHERE doc_type = 'customer' AND banned = 'bad') AS bad_is_banned,
       count(*) FILTER (WHERE doc_type = 'loan' AND data->>'status' IN ('open','renewed')) AS open_loans,
       count(*) FILTER (WHERE doc_type = 'transaction') AS transactions,
       count(*) AS documents
FROM v GROUP BY owner_node)";

// The fields whose unreadable values kCounts counts, by its column names.
const std::pair<const char*, const char*> kSkippable[] = {
    {"asking_price", "bad_asking_price"}, {"quantity", "bad_quantity"}, {"is_banned", "bad_is_banned"}};

// What create_invite() reads from the request. The two texts arrive as typed: the parse only
// requires them to be there, and create_invite() normalizes them and refuses those that come out
// empty.
struct InviteBody {
  static constexpr std::string_view model_name = "InviteBody";
  std::string store_name{};
  std::string store_code{};
  static constexpr auto fields() {
    using M = InviteBody;
    return std::tuple{api::field("store_name", &M::store_name, api::required),
                      api::field("store_code", &M::store_code, api::required)};
  }
  // A member the model doesn't name is refused, not ignored, so a misspelled one shows up as an
  // error.
  static constexpr api::ModelRules rules{.extra = api::Extra::forbid};
  static InviteBody parse(Input& in) { return api::parse_model<InviteBody>(in); }
};

// ---- answers

struct StoreOut {
  // One linked store as stores() lists it: the node's own columns, then the figures kCounts worked
  // out from its documents. The zeros below are also what a store with no documents answers.
  static constexpr std::string_view model_name = "HubStore";
  std::string id{}, store_id{}, code{}, name{};
  // Optional members are null where the node has no such value yet, for instance last_seen before
  // the first check-in.
  std::optional<std::string> pos_version{}, contract{};
  std::string health{}, paired_at{};
  std::optional<std::string> last_seen{}, last_push_at{}, revoked_at{};
  long long for_sale = 0;
  // Kept as the text the database printed for its numeric sum, so no cent is lost in a double. An
  // item at 10.50 with quantity 2 adds 21.00, and one without a quantity counts as a single piece.
  // Items with an unreadable price or quantity add nothing here, though for_sale still counts
  // them.
  std::string for_sale_value{};
  long long customers = 0, banned = 0, open_loans = 0, transactions = 0, documents = 0;
  // Free-form JSON, since its shape is the store's own; null when the store has published none.
  Json loan_book = nullptr;
  static constexpr auto fields() {
    using M = StoreOut;
    return std::tuple{
        api::field("id", &M::id, {.description = "the node id"}),
        api::field("store_id", &M::store_id),
        api::field("code", &M::code),
        api::field("name", &M::name),
        api::field("pos_version", &M::pos_version),
        api::field("contract", &M::contract),
        api::field("health", &M::health,
                   {.description = "ok, behind, offline, pending or revoked"}),
        api::field("paired_at", &M::paired_at),
        api::field("last_seen", &M::last_seen),
        api::field("last_push_at", &M::last_push_at),
        api::field("revoked_at", &M::revoked_at),
        api::field("for_sale", &M::for_sale),
        api::field("for_sale_value", &M::for_sale_value,
                   {.description = "asking prices times quantities, as decimal text"}),
        api::field("customers", &M::customers),
        api::field("banned", &M::banned),
        api::field("open_loans", &M::open_loans),
        api::field("transactions", &M::transactions),
        api::field("documents", &M::documents),
        api::field("loan_book", &M::loan_book,
                   {.description = "the store's latest loan book as it published it"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// An invite neither used nor expired. It carries no invite code: create_invite() stores only the
// hash, so the code can't be listed again later.
struct PendingInviteOut {
  static constexpr std::string_view model_name = "HubPendingInvite";
  std::string store_code{}, store_name{}, expires_at{};
  static constexpr auto fields() {
    using M = PendingInviteOut;
    return std::tuple{api::field("store_code", &M::store_code),
                      api::field("store_name", &M::store_name),
                      api::field("expires_at", &M::expires_at)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// A store's published values that the sums left out.
struct SkippedValuesOut {
  static constexpr std::string_view model_name = "HubSkippedValues";
  std::string code{}, name{}, field_name{};
  // Never zero in an answer, as stores() adds an entry only where something was skipped. An item
  // whose price and quantity are both unreadable counts once under each field, so these figures
  // don't add up to a number of distinct records.
  long long records = 0;
  static constexpr auto fields() {
    using M = SkippedValuesOut;
    return std::tuple{
        api::field("code", &M::code), api::field("name", &M::name),
        api::field("field", &M::field_name, {.description = "asking_price, quantity or is_banned"}),
        api::field("records", &M::records)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// The whole stores page in one answer. The skipped values of every store are gathered in one list
// beside the stores, each entry naming its store by code and name; the list is empty, not null,
// when every value could be read.
struct StoresOut {
  static constexpr std::string_view model_name = "HubStores";
  std::vector<StoreOut> stores{};
  std::vector<PendingInviteOut> pending_invites{};
  std::vector<std::string> connect_urls{};
  std::vector<SkippedValuesOut> skipped{};
  static constexpr auto fields() {
    using M = StoresOut;
    return std::tuple{
        api::field("stores", &M::stores), api::field("pending_invites", &M::pending_invites),
        api::field("connect_urls", &M::connect_urls),
        api::field("skipped", &M::skipped, {.description = "values no sum could read"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// The one answer that shows an invite code in clear, both by itself and inside link_key. Whoever
// loses it needs a new invite.
struct InviteOut {
  static constexpr std::string_view model_name = "HubInvite";
  std::string link_key{}, invite_code{}, store_code{}, store_name{}, expires_at{};
  std::vector<std::string> connect_urls{};
  static constexpr auto fields() {
    using M = InviteOut;
    return std::tuple{
        api::field("link_key", &M::link_key, {.description = "what the store pastes to link"}),
        api::field("invite_code", &M::invite_code, {.description = "ABCD-EFGH-JKLM"}),
        api::field("store_code", &M::store_code),
        api::field("store_name", &M::store_name),
        api::field("expires_at", &M::expires_at),
        api::field("connect_urls", &M::connect_urls)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct OkOut {
  static constexpr std::string_view model_name = "HubOk";
  bool ok = true;
  static constexpr auto fields() { return std::tuple{api::field("ok", &OkOut::ok)}; }
  static constexpr api::ModelRules rules{.answer = true};
};

// The order of the tests matters: a revoked store stays "revoked" however lately it was seen, and
// last_seen must be known to be set before it is read. Each limit belongs to the worse state: an
// age of 899 seconds is "ok", 900 is "behind", 14400 is "offline". A last_seen later than `now`
// gives a negative age and reads as "ok".
std::string health(const hub::Node& n, Timestamp now) {
  if (n.revoked_at) return "revoked";
  if (!n.last_seen) return "pending";
  double age = std::chrono::duration<double>(now - *n.last_seen).count();
  if (age < kBehindAfter) return "ok";
  if (age < kOfflineAfter) return "behind";
  return "offline";
}

Json json_or_null(const std::optional<std::string>& text) { return text ? stored_json(*text) : Json(nullptr); }

}  // namespace

// create_invite() checks, stores and reports this derived code, never the text as typed. A request
// that leaves nothing usable becomes an empty code, which is refused there.
std::string derive_store_code(std::string_view requested) { return hub_linkapi::upper_alnum(requested, 8); }

// Twelve symbols of five bits each make 60 random bits. A byte of 227, for example, gives 227 & 31
// = 3 and so picks ALPHABET[3]. The mask and the alphabet's length belong together: with a length
// other than 32 some symbols would go unused or the index would run past the end. The code comes
// back without hyphens, the form create_invite() hashes.
std::string draw_invite_code() {
  // 32 symbols: the low five bits of a random byte pick one uniformly.
  unsigned char bytes[12];
  // RAND_bytes returns 1 only on success. On any other result the buffer may not be random, so no
  // code is made from it and the request fails before an invite is stored.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  std::string code;
  for (unsigned char b : bytes) code += ALPHABET[b & 31];
  return code;
}

// For display and the link key: ABCDEFGHJKLM becomes ABCD-EFGH-JKLM. It expects the twelve symbols
// draw_invite_code() makes; below eight, substr() throws std::out_of_range, and symbols past the
// twelfth are dropped.
std::string grouped(std::string_view code) {
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4, 4)) + "-" + std::string(code.substr(8, 4));
}

// Counts all documents in a single query first, then walks the nodes and joins the two by node id
// in memory, so the number of queries doesn't grow with the number of stores. Unlike
// create_invite() and revoke() it doesn't ask for an owner.
Response stores(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  std::map<std::string, db::Row> counts;
  auto count_rows = db.exec(kCounts);
  // kCounts groups by owner_node, so each id comes up once and emplace() drops no row.
  for (auto r : count_rows) counts.emplace(r["owner_node"].text(), r);

  // One reading of the clock serves every store's health and the expiry test of the invites, so
  // the page describes a single moment.
  const Timestamp now = utc_now();
  StoresOut out;
  // Revoked nodes are listed too, with health "revoked". The order by code also settles the order
  // of the skipped values.
  for (const auto& n : db::read_rows<hub::Node>(db.exec("SELECT * FROM nodes ORDER BY code"))) {
    auto c = counts.find(n.id);
    // A node with no documents, or only deleted ones, has no row in the counts: every figure is
    // then 0.
    auto count = [&](const char* col) -> long long { return c == counts.end() ? 0 : c->second[col].int64(); };
    for (const auto& [field, column] : kSkippable)
      if (long long records = count(column))
        out.skipped.push_back(
            {.code = n.code, .name = n.name, .field_name = field, .records = records});
    out.stores.push_back({.id = n.id,
                          .store_id = n.store_id,
                          .code = n.code,
                          .name = n.name,
                          .pos_version = n.pos_version,
                          .contract = n.contract,
                          .health = health(n, now),
                          .paired_at = to_iso(n.paired_at),
                          .last_seen = api::iso_or_null(n.last_seen),
                          .last_push_at = api::iso_or_null(n.last_push_at),
                          .revoked_at = api::iso_or_null(n.revoked_at),
                          .for_sale = count("for_sale"),
                          .for_sale_value = c == counts.end() ? std::string("0")
                                                              : c->second["for_sale_value"].text(),
                          .customers = count("customers"),
                          .banned = count("banned"),
                          .open_loans = count("open_loans"),
                          .transactions = count("transactions"),
                          .documents = count("documents"),
                          .loan_book = json_or_null(n.loan_book)});
  }
  // The comparison is strict: an invite that expires exactly at `now` is already left out.
  for (const auto& i : db::read_rows<hub::Invite>(
           db.exec("SELECT * FROM invites WHERE used_at IS NULL AND expires_at > $1", now)))
    out.pending_invites.push_back({.store_code = i.store_code,
                                   .store_name = i.store_name,
                                   .expires_at = to_iso(i.expires_at)});
  out.connect_urls = hub_relay::link_urls();
  return api::json_response(api::to_json(out));
}

// These name the same models the handlers parse and answer with; a handler that changes its model
// needs the change here as well.
api::RouteDoc stores_doc() { return {.answer = api::answer<StoresOut>()}; }
api::RouteDoc invite_doc() {
  return {.body = api::body<InviteBody>(), .answer = api::answer<InviteOut>()};
}
api::RouteDoc revoke_doc() { return {.answer = api::answer<OkOut>()}; }

// Everything that can refuse the request comes before the code is drawn. The invite and its audit
// entry are then written and committed, and only after that is the link key built, so no key is
// handed out for an invite that was not saved.
Response create_invite(Request& req) {
  hub_db::Session db;
  const hub::HubUser owner = hub_auth::require_owner(hub_auth::current_user(req, db));
  Input in(req);
  InviteBody body = InviteBody::parse(in);
  in.finish();

  const std::string code = derive_store_code(body.store_code);
  if (code.empty()) throw DomainError("Give the store a short code, e.g. A, MAIN or CLN.");
  // Stripped before both checks, so a name of blanks counts as empty and surrounding blanks don't
  // use up the length.
  const std::string name = unicode::strip(body.store_name);
  if (name.empty()) throw DomainError("Give the store a name.");
  // Counts code points, not bytes: 120 letters "é" take 240 bytes in UTF-8 and still pass.
  if (unicode::decode_utf8(name).size() > 120)
    throw DomainError("Use a store name of at most 120 characters.");
  // Store codes are unique over every node, revoked ones included: an
  // invite for a code a revoked store still holds could never be redeemed
  // by a new store.
  auto held = db.exec("SELECT revoked_at IS NOT NULL FROM nodes WHERE code = $1", code);
  // Either case is a conflict; the messages differ because a revoked store's code is still held
  // though the store is no longer active.
  if (!held.empty()) {
    if (held[0][0].boolean())
      throw Conflict("Store code " + code + " belongs to a revoked store. Choose another code.");
    throw Conflict("Store code " + code + " is already in use.");
  }

  const std::string invite_code = draw_invite_code();
  hub::Invite row;
  // Only the hash goes into the row. It is taken of the code without hyphens, while the answer
  // shows the grouped form, so whatever checks a pasted code must bring it back to this form
  // first.
  row.code_hash = hub_linkapi::hash_code(invite_code);
  row.store_code = code;
  row.store_name = name;
  row.created_by = owner.id;
  row.created_at = utc_now();
  // Counted from created_at rather than a second clock reading, so the lifetime is exactly
  // INVITE_TTL_HOURS.
  row.expires_at = row.created_at + std::chrono::hours(INVITE_TTL_HOURS);
  row = hub::insert(db, row);
  // Recorded in the same session before the commit, so the invite and its trail are saved
  // together. The entry names the store, not the invite code.
  hub_audit::record(db, "hub.invite", owner.username, "Invite for " + code + " (" + name + ")", client_ip(req));
  db.commit();

  const std::vector<std::string> urls = hub_relay::link_urls();
  const std::string key = sync::linkkey::encode(urls, grouped(invite_code), hub_keys::seal_public_text(),
                                                hub_keys::ca_sha256(), hub_relay::_get(db, "hub_name"));
  return api::json_response(api::to_json(InviteOut{.link_key = key,
                                                   .invite_code = grouped(invite_code),
                                                   .store_code = code,
                                                   .store_name = name,
                                                   .expires_at = to_iso(row.expires_at),
                                                   .connect_urls = urls}));
}

// Marks the node instead of deleting it: its documents stay counted in stores(), and its code
// stays taken for create_invite(). Revoking a store again sets revoked_at to the later time and
// adds another audit entry.
Response revoke(Request& req) {
  const std::string node_id = req.path_param("node_id");
  hub_db::Session db;
  const hub::HubUser owner = hub_auth::require_owner(hub_auth::current_user(req, db));
  // RETURNING does two jobs: an empty result means no node has this id, and otherwise it gives the
  // store code for the audit entry without a second query.
  auto r = db.exec("UPDATE nodes SET revoked_at = $1 WHERE id = $2 RETURNING code", utc_now(), node_id);
  // Thrown before the audit entry and the commit, so an unknown id leaves no trace of a
  // revocation.
  if (r.empty()) throw NotFound("No such store");
  hub_audit::record(db, "hub.revoke", owner.username,
                    "Store " + r[0][0].text() + " revoked; its requests are now refused", client_ip(req));
  db.commit();
  return api::json_response(api::to_json(OkOut{.ok = true}));
}

}  // namespace corvance::hub_console
