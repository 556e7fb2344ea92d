#pragma once
// The end-user agreement gate: the agreement text with its version and
// content hash, and the recording of each acceptance. Open without sign-in.
#include <optional>
#include <string>

#include "api/router.h"

namespace corvance::api::routers::eula {

inline constexpr const char* EULA_VERSION = "beta-2026-10";

const Router& router();

// The customer-facing part of an agreement text: Part 1 between its
// marker headings (or all of it), without note blocks or trailing rules.
std::string _extract_display_text(const std::string& raw);
// The display text of the first readable candidate file, or the built-in
// notice; never empty.
std::string _display_text();
// First 12 hex digits of the SHA-256 of the text.
std::string _content_hash(const std::string& text);
// Plain-text rendering of the agreement's light Markdown.
std::string to_plaintext(const std::optional<std::string>& md);

}  // namespace corvance::api::routers::eula
