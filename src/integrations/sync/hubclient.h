#pragma once
// The store's side of its link with a Hub: who the store is (permanent id,
// host-only key files, the link settings), the Hub client that signs and
// seals every call and fails over between the Hub's addresses, and pairing
// with a link key.
//
// The key files live only on this computer, never in the database or a
// backup; the store id and link settings are settings rows and travel with
// backups. A store restored elsewhere therefore reads as not linked.
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.h"
#include "integrations/http_client.h"
#include "integrations/sync/signing.h"

namespace corvance::sync::hubclient {

using Json = nlohmann::ordered_json;

// The store link's errors; the message is written for the user.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No address gave an answer.
class HubUnreachable : public HubError {
 public:
  using HubError::HubError;
};
// A pairing is already running, or the store is already linked.
class PairingConflict : public HubError {
 public:
  using HubError::HubError;
};

inline constexpr const char* ALREADY_LINKED = "This store is already linked to a Hub. Unlink it first.";
inline constexpr const char* PAIRING_RUNNING =
    "This store is being linked to a Hub right now. Wait for that to finish.";

inline constexpr std::string_view POS_VERSION = "0.2.0";
// Connect bound and the bound of each wait for data, in seconds.
inline constexpr double CONNECT_TIMEOUT = 5;
inline constexpr double READ_TIMEOUT = 20;
// The largest reply the store reads from a Hub address.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u << 20;
// The bound of one whole call, in seconds (SYNC_CALL_DEADLINE_SECONDS, a
// positive number, replaces it): READ_TIMEOUT only bounds each wait.
inline constexpr double CALL_DEADLINE = 120;
double call_deadline();
// Nesting allowed in a reply or a link key. The Hub takes documents nested
// to the shop's request cap; its replies wrap them in a few levels more.
inline constexpr std::size_t MAX_REPLY_DEPTH = 128;

// The nine link settings that unlinking clears (not the store id, not the
// company key).
const std::vector<std::string>& SETTING_KEYS();

// The UTC time now as "YYYY-MM-DDTHH:MM:SS" (no fraction, no zone): the
// form of every time the store link stores.
std::string utc_now_text();

// ---- identity and key files

// SYNC_DIR (trimmed) when set, else "sync" in the program's data folder.
std::string sync_dir();
std::string key_path();
std::string seal_key_path();
// Read and parse the key file, or, only when it is missing, make a new key
// and write it owner-only (temporary file, then rename).
Key load_or_create_key();
Key load_or_create_seal_key();
void _drop_keys();

struct Config {
  std::string store_id, hub_url;
  std::vector<std::string> hub_urls;
  std::string hub_seal_key, hub_ca_pem, node_id, store_code, store_name, hub_name, paired_at;
};

// The permanent store id, minted and saved (committing `db`) when unset.
std::string store_id(db::Session* db = nullptr);
Config config(db::Session* db = nullptr);
bool is_paired(db::Session* db = nullptr);
// Clears the link settings, empties the remote cache, deletes the key files.
void unpair();

// ---- transport

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, no port, no brackets
  std::string netloc;  // host and port as written
};
ParsedUrl parse_url(std::string_view url);

// "scheme://host[:port]" of an http or https address, without any path,
// query or credentials; empty for any other address.
std::string base_url(std::string_view url);

bool is_private_host(std::string_view host);
// "local network", "relay", or none for an empty address.
std::optional<std::string> via(std::string_view url);
std::string _url(std::string_view base, std::string_view path);
std::vector<std::string> _ordered_urls(const Config& cfg);
// The TLS rule of one address; HubError for a LAN "https" address without
// a pinned CA.
struct TlsRule {
  http::Request::Tls tls = http::Request::Tls::standard;
  std::string ca_pem;
};
TlsRule _verify_for(std::string_view url, std::string_view ca_pem);
// The Hub's CA certificate as PEM, fetched unverified and accepted only when
// its DER SHA-256 equals `pin`. Throws HubError on a mismatch and
// std::runtime_error when the fetch or the parse fails.
std::string _fetch_pinned_ca(std::string_view base, std::string_view pin);

// One signed and sealed call, tried at the Hub's addresses in turn. Only a
// sealed reply that opens as the answer to this very request counts; any
// other answer is that address failing, and the next one is tried. `cfg`
// (read afresh when null) has its hub_url updated when another address
// gave that reply; `key` is loaded when null. Holds no database transaction
// while it waits.
Json request(std::string_view method, std::string_view path, const Json& payload = Json::object(),
             Config* cfg = nullptr, Key key = nullptr);
// A request body already written as JSON text, sent as it stands.
struct JsonText {
  std::string text;
};
Json request(std::string_view method, std::string_view path, const JsonText& payload, Config* cfg = nullptr,
             Key key = nullptr);
// As request, with the opened reply handed to `read` in place of the JSON
// parse (for a reply too large to be worth building as one value): `read`
// answers false when it can't read it, which fails the call as an
// unreadable reply does.
void request(std::string_view method, std::string_view path, const JsonText& payload, Config* cfg, Key key,
             const std::function<bool(const std::string& opened)>& read);

// ---- pairing

// Redeems a link key: new keys, the invite presented inside a sealed box,
// the Hub's sealed answer opened; only then the key files replaced, the
// nine link settings written and the remote cache emptied. Returns the
// Hub's reply. One pairing at a time: PairingConflict while another runs or
// once the store is linked. Without an at-rest key nothing is sent and no
// invite is spent: DomainError(NO_KEY_FOR_LINK), since the company key and
// the bans that come back are stored encrypted.
inline constexpr const char* NO_KEY_FOR_LINK =
    "Linking to the Hub needs an at-rest key for the company key and the bans it brings: set "
    "DOC_ENCRYPTION_KEY or DOC_KEY_FILE for the server and restart it, then link again.";
Json pair(std::string_view link_key_text, std::string_view store_name);

}  // namespace corvance::sync::hubclient
