#pragma once
// The at-rest cipher of stored ID documents and per-shop credentials:
// AES-256-GCM under one 32-byte document key, taken from the passphrase in
// DOC_ENCRYPTION_KEY (SHA-256 of it) or else from the key file named by
// DOC_KEY_FILE (32 raw bytes, created on first use). Without either, bytes
// are stored as they are and flagged unencrypted; the server's start-up
// points DOC_KEY_FILE into its data folder so that never happens there.
//
// Blob: 12-byte random nonce, ciphertext, 16-byte tag; no associated data.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvance::doc_crypto {

// Raised only when a blob must be decrypted and no key resolves.
class DocCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The blob does not authenticate under the key in force (another key,
// damaged or truncated bytes). Deliberately not a DocCryptoError.
class AuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sealed {
  std::string data;  // the blob, or the plaintext unchanged without a key
  bool encrypted = false;
};

struct Status {
  bool enabled = false;
  std::string source = "none";  // "env", "keyfile" or "none"
};

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

Sealed encrypt(std::string_view plaintext);
std::string decrypt(std::string_view blob);

// A blob opened as it comes in pieces: its nonce first, then its
// ciphertext in pieces of any size, then its tag. What comes out before
// finish() is unauthenticated.
class Opening {
 public:
  // DocCryptoError without a key.
  explicit Opening(std::string_view nonce);
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  // The plain bytes of the next ciphertext, appended to `out`.
  void add(std::string_view ciphertext, std::string& out);
  // Whether the whole blob authenticates under the key.
  bool finish(std::string_view tag);

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
};
bool is_enabled();
Status status();
// The passphrase for escrow: only when the key comes from DOC_ENCRYPTION_KEY.
std::optional<std::string> passphrase();
// 32 lower-case hex digits identifying the key, or nullopt without a key.
std::optional<std::string> check_value();
// What a log line says of a failure to open a blob: for an
// AuthenticationError, that it was sealed under another key, with this
// computer's check value (never the key); else the error's own text.
std::string open_failure(const std::exception& e);
// Switches this process to another passphrase (no disk write). Blank values
// change nothing and return false.
bool apply_passphrase(std::optional<std::string_view> value);
// Resolves the key afresh, for start-up: a key file that is there but can't
// be read (or has the wrong length) throws, naming the file, instead of
// leaving the process to store documents in the clear.
void load_at_start();
// Forgets the cached key resolution.
void reset();

}  // namespace corvance::doc_crypto
