#pragma once
// Byte and text encodings shared by the at-rest cipher, the credentials
// store and the agreement page: base64, hex, SHA-256 and HMAC-SHA256.
#include <string>
#include <string_view>

#include "core/unicode.h"

namespace corvance::security {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// The same, appended to `out`.
void base64_encode_onto(std::string& out, std::string_view bytes);
// Strict decode of standard base64; throws std::invalid_argument on any
// character outside the alphabet or a bad length/padding.
std::string base64_decode(std::string_view text);

std::string to_hex(std::string_view bytes);  // lower case
std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// True for a well-formed UTF-8 text.
bool valid_utf8(std::string_view text);

}  // namespace corvance::security
