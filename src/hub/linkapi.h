#pragma once
// The store API (mounted under sync::wire::LINK_API): the CA hand-out,
// pairing by a sealed invite, document push, the change feed and daily
// figures. Each route names its own head check (hub_auth's).
//
// Every call after pairing is signed (hub_auth::signed_node) and its body
// sealed end to end with a key only that store and the Hub can derive, so a
// relay in between carries ciphertext only. Successful replies are sealed
// back, each bound to the request it answers; refusals are plain
// {"detail"} bodies and carry nothing else.
#include <array>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/json.h"
#include "api/router.h"
#include "hub/db.h"
#include "hub/hub_schema.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_linkapi {

using Json = api::Json;

// "qx-sync/2": replies are bound to their request; a store that can't open
// those is refused at pairing and push rather than linked and failing.
inline constexpr std::array<std::string_view, 1> SUPPORTED_CONTRACTS = {"qx-sync/2"};
// Transaction-scoped advisory lock under which pushes are written one at a
// time, so hub_seq values become visible in increasing order.
inline constexpr long long INGEST_LOCK = 42420001;
// The pairing route is unsigned: its body is bounded before it is parsed.
inline constexpr std::size_t MAX_PAIR_BODY = 64u << 10;
// Documents in one push; the store link sends fewer than twice its page.
// The most values a signed call's opened body builds (its documents' data
// aside): a parsed value costs up to 72 bytes of memory for 3 bytes of text
// (an empty string among thousands), so a cap on their number, not the
// body's size, bounds what parsing a large body holds. A push of a
// thousand records builds a few thousand; a quarter of a million leaves
// room many times over and keeps a whole call within one store's part of
// the bodies budget (24 MiB of values beside a body of MAX_SIGNED_BODY).
inline constexpr std::size_t MAX_OPENED_VALUES = 1u << 18;
// What a signed call holds for a body of n bytes: the body, and what
// opening it builds. The parsed values are at most 40 times a small body
// (api::kParsedBodyCost) and at most MAX_OPENED_VALUES of them, 96 bytes
// each with their lists' growth, whatever its size; a push's data texts on
// their way to the database fit in the same (measured: 2.8 times the body
// beside it, for a thousand records of 32 KiB).
inline constexpr api::BodyCost kSignedBodyCost{
    .times = 1, .copies = 39, .copy_bytes = MAX_OPENED_VALUES * 96 / 39};
inline constexpr std::size_t MAX_PUSH_DOCS = 1000;

// One record's data, as JSON text; a larger record refuses its push (413).
inline constexpr std::size_t MAX_DOC_BYTES = 1u << 20;
// A page of the change feed stops taking documents once their data passes
// this many bytes (a page always holds at least one), far below what a
// store accepts as one reply.
inline constexpr std::size_t FEED_PAGE_BYTES = 8u << 20;

inline constexpr const char* NOT_OPENED = "Request body could not be opened.";
inline constexpr const char* NOT_AN_OBJECT = "The opened request body is not a JSON object.";
inline constexpr const char* TOO_DEEP = "The request body nests lists and objects more than 64 levels deep.";
inline constexpr const char* NO_SEAL_KEY =
    "This store linked before payload encryption existed. Unlink and link it again.";
inline constexpr const char* PAIR_DAMAGED =
    "This link key wasn't made by this Hub, or the request was damaged.";
inline constexpr const char* INVITE_REFUSED =
    "That link key has already been used or has expired. Create a new one on the Hub's Stores "
    "page.";

api::Router router();

bool supported_contract(std::string_view contract);

// The store's 32-byte shared key; 426 for a node without a sealing key.
std::string _key_for(const hub::Node& node);
// The request's opened JSON value (an empty object for an empty plaintext);
// 400 NOT_OPENED for anything that does not open.
Json _open(const api::Request& req, const hub::Node& node);
// Status 200, the compact ASCII-only JSON of `obj` sealed for the reply,
// bound to this request's sealed body (seal::reply_binding).
api::Response _reply(const api::Request& req, std::string_view key, const Json& obj);

// The company key, minted and written (not committed) when missing or
// empty. Two first mints at once store one value and both return it.
std::string company_key(db::Session& db);
// The text upper-cased (full mapping, root locale) with only its Unicode
// letters and numerals kept, at most `limit` of them.
std::string upper_alnum(std::string_view text, std::size_t limit = std::string_view::npos);
// Lower-case hex SHA-256 of upper_alnum(code): one hash however the code is
// grouped or cased.
std::string hash_code(std::string_view code);

// The opened pairing box.
struct PairBody {
  std::string invite_code, public_key, store_id, store_name, pos_version, contract;
};
// Throws std::invalid_argument for a missing required member, an unknown
// member or a member that is not a string.
PairBody parse_pair_body(const Json& value);

// The Hub's JSON text of every reply.
using sync::wire::dumps;

api::Response ca_certificate(api::Request& req);
api::Response pair(api::Request& req);
api::Response push(api::Request& req);
api::Response rollups(api::Request& req);
api::Response changes(api::Request& req);

}  // namespace corvance::hub_linkapi
