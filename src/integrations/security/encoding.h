#pragma once
// Byte and text encodings shared by the at-rest cipher, the credentials
// store and the agreement page: base64, hex, SHA-256, and trimming of
// Unicode white space.
#include <string>
#include <string_view>

namespace corvance::security {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// Strict decode of standard base64; throws std::invalid_argument on any
// character outside the alphabet or a bad length/padding.
std::string base64_decode(std::string_view text);

std::string to_hex(std::string_view bytes);  // lower case
std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string sha256_hex(std::string_view bytes);

// True for a well-formed UTF-8 text.
bool valid_utf8(std::string_view text);

// Removes Unicode white space (ASCII blanks and controls 0x09-0x0D and
// 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of a UTF-8 text.
std::string strip_space(std::string_view text);
std::string lstrip_space(std::string_view text);
std::string rstrip_space(std::string_view text);

}  // namespace corvance::security
