#pragma once
// The shop's eBay seller authorization (OAuth authorization-code grant),
// the refresh of its user access token near expiry, and the keyset's
// application token for calls that act for no seller.
//
// The consent state carries a one-time nonce (kept as the secret
// "ebay_oauth_state") and the shop's own return address; the token record
// is eBay's token reply plus `_obtained_at`, kept as "ebay_oauth_token".
// Failures of exchange_code are std::runtime_error with a sentence for the
// user; a failed call to eBay, an unusable answer (not JSON, a lifetime out
// of range) and a token endpoint that is down rather than refusing are
// ebay_common::ServiceCallError.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/session.h"

namespace corvance::ebay_oauth {

// The longest token answer read: two tokens of a few KiB and their times.
inline constexpr std::size_t kMostTokenReply = 64u << 10;

inline constexpr const char* NOT_CONFIGURED_MESSAGE =
    "eBay app credentials (App ID / Cert ID / RuName) are not configured.";

std::string consent_url(const std::optional<std::string>& return_to, db::Session* db = nullptr);
std::string make_state(const std::optional<std::string>& return_to, db::Session* db = nullptr);
// Throws std::runtime_error when the state is refused; an absent state passes.
void check_state(const std::optional<std::string>& state, db::Session* db = nullptr);

struct Pasted {
  std::string code;
  std::optional<std::string> state;
};
// A bare code, a percent-encoded code, or a whole address holding
// code= and state= parameters.
Pasted parse_pasted(const std::optional<std::string>& text);

// Exchanges the code, stores the token record and clears the nonce;
// returns eBay's reply.
nlohmann::ordered_json exchange_code(const std::string& code,
                                     const std::optional<std::string>& state = std::nullopt,
                                     db::Session* db = nullptr);
// The seller's access token, refreshed within 120 s of expiry; absent when
// there is none or eBay refuses the refresh (a 4xx: connect again). A
// refresh answered 5xx or 429 throws ReplyError and keeps the record.
std::optional<std::string> valid_access_token(db::Session* db = nullptr);
// The keyset's client-credentials token, cached per environment; absent on
// any failure, an unusable answer included.
std::optional<std::string> app_access_token(db::Session* db = nullptr);
// Forgets the token record (eBay is not called).
void disconnect(db::Session* db = nullptr);

// For tests: empties the application-token cache.
void reset_app_token_cache();

}  // namespace corvance::ebay_oauth
