#pragma once
// The pieces of the store-to-Hub wire that the Hub checks and holds:
// unpadded base64url, the signed-request check (Ed25519 over the canonical
// request text) and the X25519 sealing key in PEM.
//
// Canonical request text: METHOD (upper case), path, timestamp text, nonce
// text and the lower-case hex SHA-256 of the body, joined by "\n".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace corvance::sync_wire {

inline constexpr double MAX_SKEW_SECONDS = 300;

// URL-safe base64 without "=" padding; never fails.
std::string b64(std::string_view bytes);
// Pads with "=" to a multiple of four and decodes URL-safe base64; throws
// std::invalid_argument for text that does not decode.
std::string unb64(std::string_view text);

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body);

// True when `signature` is the Ed25519 signature of the canonical text by
// `public_key` and the timestamp (whole seconds) lies within
// MAX_SKEW_SECONDS of `now` (Unix seconds with fraction). Never throws.
bool verify(std::string_view public_key, std::string_view method, std::string_view path,
            std::string_view timestamp, std::string_view nonce, std::string_view body,
            std::string_view signature);
bool verify_at(std::string_view public_key, std::string_view method, std::string_view path,
               std::string_view timestamp, std::string_view nonce, std::string_view body,
               std::string_view signature, double now);

// The current time as Unix seconds with its fraction.
double unix_now();

// ---- X25519 sealing keys

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

PrivateKey new_private_key();
// PKCS#8 PEM, unencrypted.
std::string private_pem(const PrivateKey& key);
// Throws std::runtime_error when the PEM holds no X25519 private key.
PrivateKey load_private_pem(std::string_view pem);
// b64 of the raw 32-byte public key (43 characters).
std::string public_text(const PrivateKey& key);

}  // namespace corvance::sync_wire
