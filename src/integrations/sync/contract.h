#pragma once
// The published-record contract: what a store tells its Hub about its own
// records, and so what every other store of the company receives.
//
// One JSON document per record or deletion, built from an explicit
// allowlist per kind: a column not named here never leaves the store,
// however the schema grows. Decimals travel as text with their full scale,
// foreign keys as the referenced row's global id (`<name>_gid`), and
// customers' ID numbers and birth dates only as their last four characters
// and keyed fingerprints.
//
// Changes are found by transaction id: a trigger stamps `sync_xid` on every
// write and a delete trigger records tombstones, so a window [low, high)
// below the oldest running transaction never skips a late commit.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.h"

namespace corvance::sync::contract {

using Json = nlohmann::ordered_json;

// Version 2: every sealed reply is bound to the request it answers.
inline constexpr std::string_view CONTRACT = "qx-sync/2";

// What a publish pass hands every derive function.
struct Context {
  std::optional<std::string> company_key;  // the ban-matching key, none until the Hub sent one
};

struct ForeignKey {
  std::string column;
  std::string table;   // referenced table
  std::string member;  // output member, `_gid` in place of `_id`
};

struct Spec {
  std::string doc_type;
  std::string table;  // alias `t` in the kind's SQL
  std::vector<std::string> fields;
  std::vector<ForeignKey> fks = {};
  std::string where = {};  // extra SQL condition on `t`, empty for none
  std::function<Json(const Json& row, const Context& ctx)> derive = {};
  // The columns the derive function reads (and all it is given).
  std::vector<std::string> reads = {};
};

// The nine kinds in publish order: every kind others point to comes first.
const std::vector<Spec>& SPECS();
const Spec* spec_by_table(std::string_view table);

struct Page {
  std::vector<Json> docs;
  long long last_id = 0;  // after_id unchanged for an empty page
};
// The same page with each document as its JSON text.
struct TextPage {
  std::vector<std::string> docs;
  long long last_id = 0;
};

// One page of the kind's records stamped in [low_xid, high_xid), or every
// record stamped below high_xid or never stamped when low_xid is none (a
// full snapshot), keyset-paged by local id. Runs in the caller's
// transaction; errors reach the caller.
Page fetch_changes(db::Session& db, const Spec& spec, const std::optional<std::string>& low_xid,
                   const std::string& high_xid, int limit = 500, long long after_id = 0,
                   const Context& ctx = {});
// As fetch_changes, each document written as JSON text once, as the
// database gives it (for a push: never parsed or printed again).
TextPage fetch_change_texts(db::Session& db, const Spec& spec, const std::optional<std::string>& low_xid,
                            const std::string& high_xid, int limit = 500, long long after_id = 0,
                            const Context& ctx = {});
// The deletions of the window in the order they happened; none for a full
// snapshot (the receiver starts from nothing).
std::vector<Json> fetch_tombstones(db::Session& db, const std::optional<std::string>& low_xid,
                                   const std::string& high_xid);

// PostgreSQL's JSON text of a row with every number that has a fraction or
// exponent turned into its exact text (scale kept); whole numbers stay
// integers.
std::string numbers_as_text(std::string_view json_text);
// The same, parsed.
Json parse_row(std::string_view json_text);
// id_last4 and, when they can be computed, id_hash and name_dob_hash.
Json _customer_derived(const Json& row, const Context& ctx);

}  // namespace corvance::sync::contract
