#pragma once
// The shop's Anthropic settings: API key (secret anthropic_api_key), Claude
// model (setting anthropic_model) and the live key check.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/session.h"

namespace corvance::anthropic_config {

// The longest answer to a key's check read: a list of one model, a few
// hundred bytes, with generous room.
inline constexpr std::size_t kMostVerifyReply = 64u << 10;

inline constexpr const char* DEFAULT_MODEL = "claude-haiku-4-5";

// The API root; ANTHROPIC_BASE_URL overrides it (tests use a loopback fake).
std::string api_base();
// The client talks to the API over our own HTTP client, which is always
// there.
bool sdk_available();
bool is_configured(db::Session* db = nullptr);
std::string model(db::Session* db = nullptr);

// One list-models call (limit 1) with the given key or the saved one:
// {"ok": true, "detail"} or {"ok": false, "error"}. Never throws.
nlohmann::ordered_json verify(std::optional<std::string> key = std::nullopt,
                              db::Session* db = nullptr, double timeout_seconds = 20);

}  // namespace corvance::anthropic_config
