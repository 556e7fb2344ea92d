/*
 * Links the store to a Hub, runs sync passes and searches what other stores have published into
 * the local cache. Pairing, unpairing and passes are delegated to the link module; the handlers
 * add role checks, audit records and a fresh status answer. The searches build SQL over the cached
 * JSON documents, with request values passed as parameters. Since another store's document may
 * hold anything, a member's JSON type is tested before it is used as text. Ban checks take a local
 * customer and report the verdict of the bans module.
 */
#include "api/routers/sync.h"

#include <algorithm>
#include <thread>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "db/repository/customer_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/link.h"

namespace corvance::api::routers::sync {

namespace {

namespace link = corvance::sync::link;

// The store name is optional. The handler falls back to a setting and then to a fixed word when it
// is blank.
struct PairRequest {
  static constexpr std::string_view model_name = "PairRequest";
  std::string link_key{};
  std::string store_name = "";
  static constexpr auto fields() {
    using M = PairRequest;
    return std::tuple{field("link_key", &M::link_key, required),
                      field("store_name", &M::store_name)};
  }
  // Members other than these two are refused, so a misspelt store_name is reported instead of
  // being quietly replaced by the fallback.
  static constexpr ModelRules rules{.extra = Extra::forbid};
  static PairRequest parse(Input& in) { return parse_model<PairRequest>(in); }
};

// ---- query models

struct RemoteItemsQuery {
  // The handler unpacks this struct by position, so the members' order is part of the contract: q,
  // store, status, limit. Swapping two of the strings would still compile and would filter by the
  // wrong values.
  static constexpr std::string_view model_name = "RemoteItemsQuery";
  std::string q = "", store = "", status = "for_sale";
  // A limit outside the documented range is pulled to the nearest end by the handler, not refused.
  long long limit = 200;
  static constexpr auto fields() {
    using M = RemoteItemsQuery;
    return std::tuple{
        field("q", &M::q,
              {.description = "words of the description, brand, model, serial or sub-category, "
                              "or the owning store's item number"}),
        field("store", &M::store, {.description = "a store's code"}),
        field("status", &M::status,
              {.description = "for_sale (available or listed on eBay), all, or one status"}),
        field("limit", &M::limit, {.description = "1 to 500"})};
  }
};

// Also unpacked by position in its handler, so q, banned_only and limit must keep this order.
struct RemoteCustomersQuery {
  static constexpr std::string_view model_name = "RemoteCustomersQuery";
  std::string q = "";
  bool banned_only = false;
  long long limit = 50;
  static constexpr auto fields() {
    using M = RemoteCustomersQuery;
    return std::tuple{field("q", &M::q, {.description = "part of the name or phone"}),
                      field("banned_only", &M::banned_only),
                      field("limit", &M::limit, {.description = "1 to 200"})};
  }
};

struct BanCheckQuery {
  static constexpr std::string_view model_name = "BanCheckQuery";
  long long customer_id = 0;
  static constexpr auto fields() {
    return std::tuple{field("customer_id", &BanCheckQuery::customer_id, required)};
  }
};

// ---- answers

struct OtherStoreOut {
  static constexpr std::string_view model_name = "SyncOtherStore";
  std::string store_id{}, code{}, name{};
  std::optional<std::string> last_seen{}, pos_version{};
  long long items_for_sale = 0;
  static constexpr auto fields() {
    using M = OtherStoreOut;
    return std::tuple{field("store_id", &M::store_id),
                      field("code", &M::code),
                      field("name", &M::name),
                      field("last_seen", &M::last_seen),
                      field("pos_version", &M::pos_version),
                      field("items_for_sale", &M::items_for_sale)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The link's status card.
struct StatusOut {
  static constexpr std::string_view model_name = "SyncStatus";
  bool linked = false;
  std::optional<std::string> store_id{}, store_code{}, store_name{}, hub_url{};
  std::vector<std::string> hub_urls{};
  std::optional<std::string> via{}, hub_name{}, paired_at{}, last_ok_at{}, last_attempt_at{},
      last_error{};
  bool needs_relink = false;
  Json last_result = nullptr;
  std::optional<long long> lag_seconds{};
  std::string health{};
  int interval_seconds = 0;
  std::vector<OtherStoreOut> other_stores{};
  static constexpr auto fields() {
    using M = StatusOut;
    return std::tuple{
        field("linked", &M::linked),
        field("store_id", &M::store_id),
        field("store_code", &M::store_code),
        field("store_name", &M::store_name),
        field("hub_url", &M::hub_url, {.description = "the Hub address that answered last"}),
        field("hub_urls", &M::hub_urls),
        field("via", &M::via, {.description = "how the Hub is reached, in words"}),
        field("hub_name", &M::hub_name),
        field("paired_at", &M::paired_at),
        field("last_ok_at", &M::last_ok_at),
        field("last_attempt_at", &M::last_attempt_at),
        field("last_error", &M::last_error),
        field("needs_relink", &M::needs_relink,
              {.description = "linked, but this computer lacks the link's keys"}),
        field("last_result", &M::last_result,
              {.description = "the last good pass's record, or null"}),
        field("lag_seconds", &M::lag_seconds, {.description = "since the last good pass"}),
        field("health", &M::health, {.description = "off, pending, ok, behind or error"}),
        field("interval_seconds", &M::interval_seconds),
        field("other_stores", &M::other_stores)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Pairs the outcome of the pass just run with the link's status read after it.
struct SyncNowOut {
  static constexpr std::string_view model_name = "SyncNow";
  // Free-form JSON because its members depend on the outcome: a pass that did not run has a reason
  // or an error where a completed one has counts.
  Json result = nullptr;
  StatusOut status{};
  static constexpr auto fields() {
    return std::tuple{
        field("result", &SyncNowOut::result,
              {.description =
                   "the pass's record: ran, then reason or error when it did not run, else "
                   "pushed, pulled, rollups, seconds and trigger"}),
        field("status", &SyncNowOut::status)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The four members of a remote item row that the cache's data can't replace;
// the owning store's published item members follow them.
struct RemoteItemOut {
  static constexpr std::string_view model_name = "RemoteItem";
  std::string id{}, store_code{}, store_name{}, as_of{};
  static constexpr auto fields() {
    using M = RemoteItemOut;
    return std::tuple{
        field("id", &M::id, {.description = "the record's global id"}),
        field("store_code", &M::store_code), field("store_name", &M::store_name),
        field("as_of", &M::as_of, {.description = "when the record reached this store"})};
  }
  // Open, because a row's further members are whatever the owning store published; the handler
  // adds them after the struct has become JSON.
  static constexpr ModelRules rules{.answer = true, .open = true};
};

// The handler uses this only for the outer object, leaving items empty and appending finished JSON
// rows, since the published members have no C++ fields to go through.
struct RemoteItemsOut {
  static constexpr std::string_view model_name = "RemoteItems";
  std::vector<RemoteItemOut> items{};
  bool show_cost = false;
  static constexpr auto fields() {
    return std::tuple{field("items", &RemoteItemsOut::items),
                      field("show_cost", &RemoteItemsOut::show_cost,
                            {.description = "cost_basis is shown (managers and admins)"})};
  }
  static constexpr ModelRules rules{.answer = true};
};


// Only these members of another store's customer leave the store's cache,
// each as that store published it (null when it didn't, or published
// something of another type).
struct RemoteCustomerOut {
  static constexpr std::string_view model_name = "RemoteCustomer";
  std::string id{}, store_code{}, store_name{};
  std::optional<std::string> first_name{}, last_name{}, city{}, state{}, phone{};
  // Three states matter here: null says that the store published no usable flag, which is not the
  // same as false.
  std::optional<bool> is_banned{}, is_vip{};
  std::optional<std::string> id_type{}, id_last4{};
  static constexpr auto fields() {
    using M = RemoteCustomerOut;
    return std::tuple{field("id", &M::id),
                      field("store_code", &M::store_code),
                      field("store_name", &M::store_name),
                      field("first_name", &M::first_name),
                      field("last_name", &M::last_name),
                      field("city", &M::city),
                      field("state", &M::state),
                      field("phone", &M::phone),
                      field("is_banned", &M::is_banned),
                      field("is_vip", &M::is_vip),
                      field("id_type", &M::id_type),
                      field("id_last4", &M::id_last4,
                            {.description = "the last four characters of the ID number"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct RemoteCustomersOut {
  static constexpr std::string_view model_name = "RemoteCustomers";
  std::vector<RemoteCustomerOut> customers{};
  static constexpr auto fields() {
    return std::tuple{field("customers", &RemoteCustomersOut::customers)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct BanMatchOut {
  static constexpr std::string_view model_name = "BanMatch";
  std::string store_code{}, store_name{}, match{}, name{};
  static constexpr auto fields() {
    using M = BanMatchOut;
    return std::tuple{field("store_code", &M::store_code), field("store_name", &M::store_name),
                      field("match", &M::match, {.description = "id or name_dob"}),
                      field("name", &M::name, {.description = "that store's customer's name"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A ban at this store and bans elsewhere are reported apart. When other_stores_unavailable is
// true, an empty match list does not mean that the other stores have no ban.
struct BanCheckOut {
  static constexpr std::string_view model_name = "BanCheck";
  bool local = false;
  std::vector<BanMatchOut> matches{};
  bool blocked = false;
  std::optional<std::string> reason{}, warning{};
  bool other_stores_unavailable = false;
  static constexpr auto fields() {
    using M = BanCheckOut;
    return std::tuple{
        field("local", &M::local, {.description = "banned at this store"}),
        field("matches", &M::matches,
              {.description =
                   "banned customers of other stores with this ID or name and birth date"}),
        field("blocked", &M::blocked), field("reason", &M::reason), field("warning", &M::warning),
        field("other_stores_unavailable", &M::other_stores_unavailable,
              {.description = "other stores' bans could not be looked up; the warning says why"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Copies the link module's snapshot into the answer model, taking the status once so that the
// members of an answer come from the same reading.
StatusOut status_out() {
  const link::Status st = link::status();
  StatusOut out{.linked = st.linked,
                .store_id = st.store_id,
                .store_code = st.store_code,
                .store_name = st.store_name,
                .hub_url = st.hub_url,
                .hub_urls = st.hub_urls,
                .via = st.via,
                .hub_name = st.hub_name,
                .paired_at = st.paired_at,
                .last_ok_at = st.last_ok_at,
                .last_attempt_at = st.last_attempt_at,
                .last_error = st.last_error,
                .needs_relink = st.needs_relink,
                .last_result = st.last_result,
                .lag_seconds = st.lag_seconds,
                .health = st.health,
                .interval_seconds = st.interval_seconds};
  for (const auto& o : st.other_stores)
    out.other_stores.push_back({.store_id = o.store_id,
                                .code = o.code,
                                .name = o.name,
                                .last_seen = o.last_seen,
                                .pos_version = o.pos_version,
                                .items_for_sale = o.items_for_sale});
  return out;
}

// Shared by the status, pair and unpair routes, so that a client can redraw its status card from
// any of the three answers.
Response status_response() { return json_response(to_json(status_out())); }

// Answers yes or no where require_manager would refuse the request. The item search needs this,
// because it is open to every employee and only hides the cost from some.
bool _is_manager(const db::Employee& e) {
  return e.role == db::EmployeeRole::admin || e.role == db::EmployeeRole::manager;
}

// An unknown address becomes an absent value, so the audit record does not hold an empty text as
// if it were an address.
std::optional<std::string> peer(const Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

// A published text member of the cached record `d`, or NULL when the
// store published something else under it: what another store sends is
// never trusted to have the contract's types, and a member of the wrong
// type matches no filter and sorts with the missing ones. (`member` is
// always one of this file's literals.)
std::string published_text(std::string_view member) {
  const std::string m(member);
  // For a record with "brand": 5, ->> alone would yield the text 5, while this yields NULL. The
  // result is an SQL expression usable in a condition or an ORDER BY, and it expects the documents
  // table under the alias d.
  return "(CASE WHEN jsonb_typeof(d.data->'" + m + "') = 'string' THEN d.data->>'" + m + "' END)";
}

// A cached value that is an array, a number or null is read as an empty object. Callers can then
// look up and erase members without testing for an object first, and the row still appears with
// its store's name.
Json data_object(const db::Field& f) {
  Json d = Json::parse(f.text());
  return d.is_object() ? d : Json::object();
}

Response sync_status(Request& req) {
  auth::get_current_employee(req);
  return status_response();
}

Response sync_pair(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  Input in(req);
  const PairRequest body = PairRequest::parse(in);
  in.finish();
  // Answers the usual case before the Hub is contacted. A pairing that begins or ends after this
  // test is caught as PairingConflict below, and both reach the client as a conflict.
  if (link::is_paired()) throw Conflict(link::ALREADY_LINKED);
  // The name is the one sent, else the shop_name setting, else "Store". A name of spaces counts as
  // not sent because it is trimmed before the test.
  std::string name = text::trim(body.store_name);
  if (name.empty()) name = settings_repo::get_setting("shop_name").value_or("");
  if (name.empty()) name = "Store";
  Json reply;
  try {
    reply = link::pair(body.link_key, name);
  } catch (const link::PairingConflict& e) {
    // A second click while the first pairing runs, or one that came after.
    throw Conflict(e.what());
  } catch (const link::HubError& e) {
    // A Hub failure is passed on as a refusal carrying the Hub error's own text, not as a server
    // error.
    throw DomainError(e.what());
  } catch (const std::invalid_argument& e) {
    // A std::invalid_argument raised while pairing gets the same treatment.
    throw DomainError(e.what());
  }
  // The store is already linked when this runs, so a reply member that is missing or not a string
  // becomes empty text in the audit record and does not raise an error.
  auto text_of = [&](const char* k) {
    auto it = reply.find(k);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Written only after pairing succeeded. The detail names the Hub and the store code and leaves
  // out the link key.
  audit_repo::record({.action = "sync.pair",
                      .employee_id = admin.id,
                      .entity_type = "sync",
                      .detail = "Linked to Hub '" + text_of("hub_name") + "' as store " + text_of("store_code"),
                      .ip_address = peer(req)});
  // The first pass runs on its own thread, so the answer does not wait for it and may show the
  // link before that pass has finished. The lambda captures nothing, so it does not depend on the
  // request still existing.
  std::thread([] { link::run_cycle("pair"); }).detach();
  return status_response();
}

Response sync_unpair(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  // Copied before unpairing, because the audit text below names the Hub the store was linked to
  // and is built after the link is gone.
  const std::string hub_url = link::config().hub_url;
  link::unpair();
  audit_repo::record({.action = "sync.unpair",
                      .employee_id = admin.id,
                      .entity_type = "sync",
                      .detail = "Unlinked from Hub " + hub_url,
                      .ip_address = peer(req)});
  return status_response();
}

Response sync_now(Request& req) {
  auth::require_manager(req);
  // Unlike the pass after pairing, this one runs within the request, so the client waits and
  // receives its outcome. The status is taken afterwards and so reflects the pass.
  Json result = link::run_cycle("manual");
  return json_response(to_json(SyncNowOut{.result = std::move(result), .status = status_out()}));
}

// Collects conditions and their parameters side by side, runs one query over the cached documents,
// then merges each document into a row under the store's fixed members.
Response remote_items(Request& req) {
  const db::Employee who = auth::get_current_employee(req);
  Input in(req);
  // Names are bound by position, in the order the struct declares its members.
  const auto [q, store, status, limit] = parse_query<RemoteItemsQuery>(in);
  in.finish();

  std::vector<std::string> conds{"d.doc_type = 'item'"};
  // The limit takes the first place because the query ends in LIMIT $1. It is clamped to the
  // documented range: 0 becomes 1, and 9999 becomes 500.
  db::Params params{std::to_string(std::min(500LL, std::max(1LL, limit)))};
  // Adds a value and returns its placeholder, numbered by the list's new size, so the first call
  // gives $2. Call it only when its placeholder goes into the SQL, or values and placeholders stop
  // matching.
  auto param = [&](std::string v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  };
  // A search of nothing but spaces counts as no search and adds no condition.
  const std::string t = text::trim(q);
  if (!t.empty()) {
    const std::string like = param("%" + t + "%");
    // The item number is compared whole, so 12 finds item 12 but not 120, while the text members
    // match on any part. The text is therefore sent twice, once with wildcards and once without.
    const std::string exact = param(t);
    conds.push_back("(" + published_text("description") + " ILIKE " + like + " OR " + published_text("brand") +
                    " ILIKE " + like + " OR " + published_text("model") + " ILIKE " + like + " OR " +
                    published_text("serial_number") + " ILIKE " + like + " OR " + published_text("sub_category") +
                    " ILIKE " + like + " OR (jsonb_typeof(d.data->'local_id') = 'number' AND d.data->>'local_id' = " +
                    exact + "))");
  }
  // With q "ring" and a store given, $2 is %ring%, $3 is ring and $4 is the store's code. Without
  // q, the code takes $2.
  if (!store.empty()) conds.push_back("s.code = " + param(store));
  // A fixed word can only be a published text's (it is no JSON form of
  // another type), and this is the cache index's own clause.
  if (status == "for_sale") conds.push_back("d.data->>'status' IN ('available','listed_ebay')");
  else if (!status.empty() && status != "all") conds.push_back("d.data->'status' = to_jsonb(" + param(status) + "::text)");
  // The list always holds at least the document type, so the clause is never empty. A status that
  // is empty or "all" has added nothing to it.
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];

  const db::Result rows = db::with_session(nullptr, [&](db::Session& s) {
    // NULLS LAST is needed because PostgreSQL puts NULLs first in a descending sort, which would
    // let records without a usable acquired_at fill the page ahead of dated ones. The dates are
    // compared as text.
    return s.exec(
        "SELECT d.global_id::text AS gid, d.data::text AS data, d.received_at, s.code AS store_code, "
        "s.name AS store_name FROM sync_remote.documents d JOIN sync_remote.stores s ON s.store_id = d.owner_store "
        "WHERE " + where + " ORDER BY " + published_text("acquired_at") + " DESC NULLS LAST LIMIT $1",
        params);
  });
  const bool show_cost = _is_manager(who);
  Json out = to_json(RemoteItemsOut{.show_cost = show_cost});
  // Refers into the outer object, so rows appended here are already in their final place and out
  // must not be reassigned while it is in use.
  Json& items = out["items"];
  for (const auto& r : rows) {
    // The fixed members are set before the published ones, as the merge below keeps whichever
    // value a key has first.
    Json row = to_json(RemoteItemOut{.id = r["gid"].text(),
                                     .store_code = r["store_code"].text(),
                                     .store_name = r["store_name"].text(),
                                     .as_of = to_iso(r["received_at"].timestamp())});
    Json data = data_object(r["data"]);
    // Taken out before the merge, so the cost never enters the row for an employee below manager.
    // Erasing a key that is absent does nothing.
    if (!show_cost) data.erase("cost_basis");
    // A store's data never replaces these four: no store can pass its
    // records off as another's.
    for (auto it = data.begin(); it != data.end(); ++it)
      if (!row.contains(it.key())) row[it.key()] = it.value();
    items.push_back(std::move(row));
  }
  return json_response(out);
}

Response ban_check(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = parse_query<BanCheckQuery>(in).customer_id;
  in.finish();
  const auto customer = customer_repo::get_customer_by_id(customer_id);
  // Only a customer of this store can be checked, because the comparison starts from the local
  // record.
  if (!customer) throw NotFound("Customer not found");
  // The verdict, its reason and any warning are decided here; the rest of the handler copies them
  // into the answer.
  const bans::BanPicture pic = bans::check(*customer);
  BanCheckOut out{.local = pic.local,
                  .blocked = pic.blocked,
                  .reason = pic.reason,
                  .warning = pic.warning,
                  .other_stores_unavailable = pic.other_stores_unavailable};
  for (const auto& m : pic.matches)
    out.matches.push_back(
        {.store_code = m.store_code, .store_name = m.store_name, .match = m.match, .name = m.name});
  return json_response(to_json(out));
}

// Searches other stores' customers and answers with a fixed set of members, unlike the item
// search, which passes on whatever else was published.
Response remote_customers(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const auto [q, banned_only, limit] = parse_query<RemoteCustomersQuery>(in);
  in.finish();

  std::string where = "d.doc_type = 'customer'";
  // Again first for LIMIT $1, here clamped to between 1 and 200.
  db::Params params{std::to_string(std::min(200LL, std::max(1LL, limit)))};
  const std::string t = text::trim(q);
  if (!t.empty()) {
    // One pattern serves as $2 for both the name and the phone, and it is added only when the SQL
    // mentions $2. First and last name are joined by a space, so a search can run across both.
    // SQL's || gives NULL when either side is NULL, so the name part needs both names present.
    params.push_back("%" + t + "%");
    where += " AND (" + published_text("first_name") + " || ' ' || " + published_text("last_name") + " ILIKE $2 OR " +
             published_text("phone") + " ILIKE $2)";
  }
  // JSON true alone, as the counter's ban check reads it.
  if (banned_only) where += " AND d.data->'is_banned' = 'true'::jsonb";
  const db::Result rows = db::with_session(nullptr, [&](db::Session& s) {
    // Sorted by last name, then first. PostgreSQL puts NULLs last in an ascending sort, so records
    // without a usable name come at the end.
    return s.exec(
        "SELECT d.global_id::text AS gid, d.data::text AS data, s.code AS store_code, s.name AS store_name "
        "FROM sync_remote.documents d JOIN sync_remote.stores s ON s.store_id = d.owner_store WHERE " + where +
            " ORDER BY " + published_text("last_name") + ", " + published_text("first_name") + " LIMIT $1",
        params);
  });
  RemoteCustomersOut out;
  for (const auto& r : rows) {
    const Json data = data_object(r["data"]);
    // Gives a member only when it is a JSON string. A phone published as the number 555 comes out
    // as null and is not converted.
    auto text_member = [&](const char* k) -> std::optional<std::string> {
      auto it = data.find(k);
      if (it == data.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // The same test for flags: the text "true" or the number 1 is answered as null, and only a
    // JSON boolean is passed on.
    auto flag_member = [&](const char* k) -> std::optional<bool> {
      auto it = data.find(k);
      if (it == data.end() || !it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    };
    // Members are copied by name, so anything further a store publishes stays out of the answer
    // until it is added both here and in the model.
    out.customers.push_back({.id = r["gid"].text(),
                             .store_code = r["store_code"].text(),
                             .store_name = r["store_name"].text(),
                             .first_name = text_member("first_name"),
                             .last_name = text_member("last_name"),
                             .city = text_member("city"),
                             .state = text_member("state"),
                             .phone = text_member("phone"),
                             .is_banned = flag_member("is_banned"),
                             .is_vip = flag_member("is_vip"),
                             .id_type = text_member("id_type"),
                             .id_last4 = text_member("id_last4")});
  }
  return json_response(to_json(out));
}

}  // namespace

Router router() {
  // Built once because the status, pair and unpair routes answer with the same model. The routes
  // that demand a manager or an admin list 403, and the ban check lists 404 for an unknown
  // customer.
  const AnswerDoc status = answer<StatusOut>();
  return Router{
      {"GET", "/status", sync_status, {.answer = status},
       "Show the Hub link and the last sync cycle"},
      {"POST", "/pair", sync_pair, {.body = body<PairRequest>(), .answer = status},
       "Link this store to a Hub", {403}},
      {"POST", "/unpair", sync_unpair, {.answer = status}, "Unlink this store from its Hub", {403}},
      {"POST", "/now", sync_now, {.answer = answer<SyncNowOut>()}, "Run a sync cycle now", {403}},
      {"GET",
       "/remote/items",
       remote_items,
       {.query = query<RemoteItemsQuery>(), .answer = answer<RemoteItemsOut>()},
       "List the other stores' items"},
      {"GET",
       "/bans/check",
       ban_check,
       {.query = query<BanCheckQuery>(), .answer = answer<BanCheckOut>()},
       "Check a customer against local and cross-store bans", {404}},
      {"GET",
       "/remote/customers",
       remote_customers,
       {.query = query<RemoteCustomersQuery>(), .answer = answer<RemoteCustomersOut>()},
       "List the other stores' customers"},
  };
}

}  // namespace corvance::api::routers::sync
