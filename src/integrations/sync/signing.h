#pragma once
// Request signing between a store and its Hub, shared by both sides.
//
// Every store request carries its node id, a timestamp, a single-use nonce
// and an Ed25519 signature over one canonical string (method, path,
// timestamp, nonce, SHA-256 of the body bytes on the wire). The signer and
// the verifier build that string with the same function, so they can't
// drift apart. Nonce bookkeeping is the verifier's caller's business.
//
// Byte strings travel as "b64" text: URL-safe base64 without "=" padding.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_pkey_st;

namespace corvance::sync {

// An OpenSSL key (Ed25519 or X25519, private or public half).
using Key = std::shared_ptr<evp_pkey_st>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace corvance::sync

namespace corvance::sync::signing {

inline constexpr int MAX_SKEW_SECONDS = 300;

std::string b64(std::string_view raw);
// Lenient: pads to a multiple of four, accepts both alphabets, skips other
// ASCII characters. Throws std::invalid_argument on text it can't decode.
std::string unb64(std::string_view s);

std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view nonce, std::string_view body);

// A new random Ed25519 private key.
Key new_signing_key();
// X-QX-Node, X-QX-Timestamp, X-QX-Nonce, X-QX-Signature, in that order.
HeaderList sign_headers(const Key& private_key, std::string_view node_id, std::string_view method,
                        std::string_view path, std::string_view body);
std::string public_key_text(const Key& private_key);
// Throws std::invalid_argument unless the text gives exactly 32 bytes.
Key load_public_key(std::string_view text);

// True only for a correctly signed request whose timestamp is within
// MAX_SKEW_SECONDS of `now` (Unix seconds; the clock when absent). Never
// throws.
bool verify(std::string_view public_key_text_, std::string_view method, std::string_view path,
            std::string_view ts, std::string_view nonce, std::string_view body,
            std::string_view signature, std::optional<double> now = std::nullopt) noexcept;

}  // namespace corvance::sync::signing
