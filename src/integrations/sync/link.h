#pragma once
// The store's side of a running link: the sync cycle (publish this store's
// changed records and daily figures, then pull the other stores' records
// into the read-only `sync_remote` cache), its small state table, the
// background loop and the status card. Nothing here may hold up the
// counter: a cycle never throws; its failure is recorded and retried by the
// next one.
//
// The routes reach the whole store link through this module.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.h"
#include "integrations/sync/hubclient.h"

namespace corvance::sync::link {

using Json = nlohmann::ordered_json;
using hubclient::Config;
using hubclient::config;
using hubclient::HubError;
using hubclient::HubUnreachable;
using hubclient::is_paired;
using hubclient::pair;
using hubclient::PairingConflict;
using hubclient::ALREADY_LINKED;
using hubclient::POS_VERSION;
using hubclient::store_id;
using hubclient::unpair;

// Page size of every fetch and pull.
inline constexpr int BATCH = 500;
// A push carries at most this many documents and, unless one document
// alone is larger, at most this many bytes of them, well inside the
// largest signed body the Hub reads.
inline constexpr std::size_t PUSH_DOCS = BATCH;
inline constexpr std::size_t PUSH_BYTES = 4u << 20;
// Days of figures sent, today included.
inline constexpr int ROLLUP_DAYS = 7;

// ---- state table (never commits; the caller does)

std::optional<std::string> _state_get(db::Session& db, std::string_view key,
                                      std::optional<std::string> fallback = std::nullopt);
void _state_set(db::Session& db, std::string_view key, const std::optional<std::string>& value);
std::vector<std::pair<std::string, std::optional<std::string>>> _state_all(db::Session& db);

// The one seam through which the cycle's steps reach the Hub.
Json _request(std::string_view method, std::string_view path, const Json& payload, Config& cfg, const Key& key);
Json _request(std::string_view method, std::string_view path, const hubclient::JsonText& payload, Config& cfg,
              const Key& key);
void _request(std::string_view method, std::string_view path, const hubclient::JsonText& payload, Config& cfg,
              const Key& key, const std::function<bool(const std::string& opened)>& read);

// ---- the cycle's steps
long long _publish(db::Session& db, Config& cfg, const Key& key);
bool _publish_rollups(db::Session& db, Config& cfg, const Key& key);
long long _pull(db::Session& db, Config& cfg, const Key& key);
// Writes one pulled page's documents into the cache (deletions and upserts,
// each never going back to an older Hub sequence); doesn't commit.
void apply_page(db::Session& db, const Json& docs);

// The cache's look-up indexes (ban fingerprints, items for sale per store),
// made when missing; commits. Cheap when they stand.
void install_cache_indexes(db::Session& db);

// ---- cycle and loop

// SYNC_INTERVAL_SECONDS as a whole number, at least 5; 60 when unset or
// unreadable.
int _interval();
// One full pass; never throws. {ran: false, reason} when busy or not
// linked, {ran: false, error} on failure.
Json run_cycle(std::string_view trigger = "timer");
// Starts the background thread once per process unless SYNC_LOOP is "0".
void start_loop();

// The link's status card, from the settings, state and cache only.
struct OtherStore {
  std::string store_id, code, name;
  std::optional<std::string> last_seen, pos_version;
  long long items_for_sale = 0;
};
struct Status {
  bool linked = false;
  std::optional<std::string> store_id, store_code, store_name, hub_url;
  std::vector<std::string> hub_urls;
  std::optional<std::string> via, hub_name, paired_at, last_ok_at, last_attempt_at, last_error;
  bool needs_relink = false;
  nlohmann::ordered_json last_result;  // the last good cycle's record (run_cycle), or null
  std::optional<long long> lag_seconds;
  std::string health;  // off, pending, ok, behind or error
  int interval_seconds = 0;
  std::vector<OtherStore> other_stores;
};
Status status();

}  // namespace corvance::sync::link
