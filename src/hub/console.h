#pragma once
// The owner's console API on the Hub, mounted under /api/hub: first-run
// set-up and sign-in, the linked stores with their health, invites and
// revocation, company-wide searches, the activity feed and audit trail, and
// the company totals summed from the stores' own daily figures. It reads
// the Hub's own tables and never asks a store anything.
//
// Only /status, /setup and /login are open; every other route needs a
// console token (any active user) or the owner.
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/model.h"
#include "api/router.h"
#include "core/time.h"
#include "hub/db.h"
#include "hub/hub_schema.h"

namespace corvance::hub_console {

inline constexpr int INVITE_TTL_HOURS = 24;
inline constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

api::Router router();

// ---- shared by every console route

struct UserOut {
  static constexpr std::string_view model_name = "HubUser";
  long long id = 0;
  std::string username{}, display_name{}, role{};
  static constexpr auto fields() {
    using M = UserOut;
    return std::tuple{api::field("id", &M::id), api::field("username", &M::username),
                      api::field("display_name", &M::display_name), api::field("role", &M::role)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};
UserOut user_out(const hub::HubUser& u);

// The peer address of the call's connection; never a forwarding header.
std::optional<std::string> client_ip(const api::Request& req);
// A value that counts as nothing: null, false, zero, empty text, an empty
// object or list.
bool is_empty(const api::Json& v);
// Adds the members of `data` (when it is an object) that `out` does not
// have yet: the Hub's own keys always win over a store's same-named ones.
void add_store_fields(api::Json& out, const api::Json& data);
// A store's published record or figures as stored; a value nested past
// the cap (stored before bodies were checked) reads as null.
api::Json stored_json(const std::string& text);
// SQL reading a published ban flag (`data` names the JSON column): 'yes',
// 'no' (absent, null, false) or 'bad' for a value no ban flag can be.
std::string ban_state_sql(std::string_view data);

// ---- invites

// An invite row keeps only the hash of its code (hub_linkapi::hash_code,
// the one pairing checks).
// The store code an invite asks for: upper-cased (full mapping), letters and
// numbers of any script only, at most 8 of them; empty when none is left.
std::string derive_store_code(std::string_view requested);
// 12 symbols of ALPHABET from the system's secure random source.
std::string draw_invite_code();
// "ABCD-EFGH-JKLM".
std::string grouped(std::string_view code);

// ---- feed

// "$1,234.50": two places (half-even), grouped thousands, the sign after the
// dollar; empty text for anything that is no number or no amount a money
// column can hold (more than 8 whole digits).
std::string money(const api::Json& value);
// One readable line for a published record.
std::string summary(const std::string& doc_type, bool deleted, const api::Json& data);

// ---- reports

// YYYY-MM-DD, YYYYMMDD, or a week date (YYYY-Www-D, YYYYWwwD, YYYY-Www,
// YYYYWww); nullopt for anything else.
std::optional<Date> parse_iso_date(std::string_view text);

// Routes, exposed for the router and its tests, with what the API
// description says of them.
api::Response hub_status(api::Request& req);
api::Response setup(api::Request& req);
api::Response login(api::Request& req);
api::Response me(api::Request& req);
api::Response stores(api::Request& req);
api::RouteDoc stores_doc();
api::Response create_invite(api::Request& req);
api::RouteDoc invite_doc();
api::Response revoke(api::Request& req);
api::RouteDoc revoke_doc();
api::Response inventory(api::Request& req);
api::RouteDoc inventory_doc();
api::Response customers(api::Request& req);
api::RouteDoc customers_doc();
api::Response activity(api::Request& req);
api::RouteDoc activity_doc();
api::Response audit_log(api::Request& req);
api::RouteDoc audit_doc();
api::Response reports(api::Request& req);
api::RouteDoc reports_doc();

}  // namespace corvance::hub_console
