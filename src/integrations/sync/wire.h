#pragma once
// What crosses the link between a store and its Hub: the paths of the store
// API, and the bodies of a push, a page of the change feed and the daily
// figures, each message's writer beside its reader. The Hub writes with
// its routes (hub/linkapi.h), the store with its sync cycle (link.h).
//
// A body travels sealed, and a signed request's signature covers its bytes:
// every writer here gives the same text, to the byte, that stores and Hubs
// of earlier releases write and read. The readers only find the members;
// what a missing or malformed one means stays with the side that reads it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvance::sync::wire {

using Json = nlohmann::ordered_json;

// ---- paths

inline constexpr std::string_view LINK_API = "/api/link";
inline constexpr std::string_view CA_PATH = "/api/link/ca";
inline constexpr std::string_view PAIR_PATH = "/api/link/pair";
inline constexpr std::string_view PUSH_PATH = "/api/link/push";
inline constexpr std::string_view ROLLUPS_PATH = "/api/link/rollups";
inline constexpr std::string_view CHANGES_PATH = "/api/link/changes";

// A path of the store API as the Hub's link router names it, below LINK_API.
constexpr std::string_view route_of(std::string_view path) { return path.substr(LINK_API.size()); }

// ---- reading and writing JSON

// The member `name` of `obj`; none when `obj` is not an object or lacks it.
const Json* member(const Json& obj, const char* name);

// The truth of a value as the Hub and the link key read it: absent, null,
// false, the number zero, the empty text, the empty list and the empty
// object are false; everything else is true, "false" and "0" included.
bool truthy(const Json* value);

// The Hub's JSON text (Python's json.dumps): every non-ASCII character as
// \u escapes; `spaced` puts a blank after each "," and ":".
std::string dumps(const Json& value, bool spaced = false);

// ---- push: a store's changed records, POST PUSH_PATH
//
// {"contract": <contract>, "docs": [<document>, ...]}, each document a record
// or a deletion as the published-record contract writes it ({"type", "id",
// "version", "deleted", "data", ...}), sent as the JSON text it was read as.
// Answered {"accepted", "unchanged", "refused"}, three counts.

// The push of `docs`: the documents' JSON texts joined by commas.
std::string push_body(std::string_view contract, std::string_view docs);

struct Push {
  const Json* contract = nullptr;
  const Json* docs = nullptr;
};
Push read_push(const Json& body);

struct PushDoc {
  const Json* type = nullptr;
  const Json* id = nullptr;
  const Json* version = nullptr;
  const Json* deleted = nullptr;
};
PushDoc read_push_doc(const Json& doc);

Json push_reply(long long accepted, long long unchanged, long long refused);

// ---- change feed: the other stores' records after a cursor, POST CHANGES_PATH
//
// Asked {"since": <cursor>, "limit": <page size>}; answered
// {"docs": [{"type", "id", "owner", "version", "deleted", "data",
// "hub_seq"}, ...], "stores": [{"store_id", "code", "name", "last_seen",
// "pos_version"}, ...], "next", "more", "hub_urls", "company_key"}: `next` is
// the cursor of the page's last document (or the one asked), `more` whether
// another page follows.

std::string feed_request(long long since, long long limit);

struct FeedRequest {
  const Json* since = nullptr;
  const Json* limit = nullptr;
};
FeedRequest read_feed_request(const Json& body);

// The Hub's page, written into one string, documents first: each
// document's data goes in as its stored JSON text, never parsed and printed
// again.
class FeedPageWriter {
 public:
  // `reserve`: about the bytes the page will take.
  explicit FeedPageWriter(std::size_t reserve);
  // `data` is compact JSON text.
  void add(std::string_view type, std::string_view id, std::string_view owner,
           const std::optional<std::string_view>& version, bool deleted, std::string_view data, long long hub_seq);
  // The whole page, the members after `docs` in their order.
  std::string finish(Json stores, long long next, bool more, const std::vector<std::string>& hub_urls,
                     const std::string& company_key) &&;

 private:
  std::string out_;
};
// One entry of the page's list of stores; `last_seen` and `pos_version` are
// text or null.
Json feed_store(std::string store_id, std::string code, std::string name, Json last_seen, Json pos_version);

struct FeedPage {
  const Json* docs = nullptr;
  const Json* stores = nullptr;
  const Json* next = nullptr;
  const Json* more = nullptr;
  const Json* hub_urls = nullptr;
  const Json* company_key = nullptr;
};
FeedPage read_feed_page(const Json& page);

// A document of a page; its data is read apart, as text (docs_reader.h).
struct FeedDoc {
  const Json* type = nullptr;
  const Json* id = nullptr;
  const Json* owner = nullptr;
  const Json* version = nullptr;
  const Json* deleted = nullptr;
  const Json* hub_seq = nullptr;
};
FeedDoc read_feed_doc(const Json& doc);

struct FeedStore {
  const Json* store_id = nullptr;
  const Json* code = nullptr;
  const Json* name = nullptr;
  const Json* last_seen = nullptr;
  const Json* pos_version = nullptr;
};
FeedStore read_feed_store(const Json& store);

// ---- daily figures: a store's last days and loan book, POST ROLLUPS_PATH
//
// {"days": [{"date": "YYYY-MM-DD", "summary": {...}}, ...], "loan_book":
// {...}, "today": "YYYY-MM-DD"}; answered {"ok": true, "days": <count>}.

Json rollup_day(std::string date, Json summary);
Json rollups_body(Json days, Json loan_book, std::string today);

struct Rollups {
  const Json* days = nullptr;
  const Json* loan_book = nullptr;
};
Rollups read_rollups(const Json& body);

struct RollupDay {
  const Json* date = nullptr;
  const Json* summary = nullptr;
};
RollupDay read_rollup_day(const Json& day);

Json rollups_reply(std::size_t days);

}  // namespace corvance::sync::wire
