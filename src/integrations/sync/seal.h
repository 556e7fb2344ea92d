#pragma once
// End-to-end sealing of request and reply bodies between a store and its
// Hub: AES-256-GCM under a key that only the two ends can compute (HKDF
// over an X25519 exchange of static keys), with the direction, method and
// path bound in as associated data so a body can't be replayed against
// another endpoint or passed off as a reply. TLS alone would leave bodies
// readable at a relay's edge.
//
// Sealed body: 0x01, 12-byte nonce, ciphertext, 16-byte tag.
//
// A reply is also bound to the request it answers: its associated data
// carries the request's nonce and the SHA-256 of the request's sealed
// bytes, so an old reply recorded on the way can't be passed off as the
// answer to a new request (an old change feed page undoing a ban, an old
// push acknowledgement marking unsent records as sent).
#include <stdexcept>
#include <string>
#include <string_view>

#include "integrations/sync/signing.h"

namespace corvance::sync::seal {

inline constexpr char VERSION = 0x01;
inline constexpr std::string_view CONTENT_TYPE = "application/x-qx-sealed";

// "not a sealed body" or "sealed body could not be opened".
class SealError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A new random X25519 private key.
Key new_private_key();
// Unencrypted PKCS#8 PEM of any private key.
std::string private_pem(const Key& key);
// Any unencrypted PEM private key; throws std::runtime_error otherwise
// (password-protected keys included).
Key load_private_pem(std::string_view data);
// b64 of the raw 32-byte public half.
std::string public_text(const Key& key);
// HKDF-SHA256 over the X25519 exchange; throws std::invalid_argument for a
// peer key text that isn't 32 bytes or gives the all-zero secret.
std::string shared_key(const Key& mine, std::string_view theirs_text);

// What ties a reply to `sealed_request`: the b64 text of the request's
// nonce and the hex SHA-256 of its sealed bytes, one line each. SealError
// when `sealed_request` is not a sealed body.
std::string reply_binding(std::string_view sealed_request);

// Three lines (direction, method in upper case, path), then the binding's
// lines when there is one.
std::string _aad(std::string_view method, std::string_view path, std::string_view direction,
                 std::string_view binding = {});
std::string seal(std::string_view key, std::string_view plaintext, std::string_view method,
                 std::string_view path, std::string_view direction = "req", std::string_view binding = {});
std::string open_(std::string_view key, std::string_view blob, std::string_view method,
                  std::string_view path, std::string_view direction = "req", std::string_view binding = {});
// As open_, with the plain text left in `blob` in place of the sealed bytes,
// so a large body is never held twice. SealError as open_ (`blob` is then
// emptied).
void open_in_place(std::string_view key, std::string& blob, std::string_view method, std::string_view path,
                   std::string_view direction = "req", std::string_view binding = {});

}  // namespace corvance::sync::seal
