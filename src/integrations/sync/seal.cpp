/*
 * Turns a body into a sealed blob and back with AES-GCM. shared_key derives the 32-byte key from
 * one end's private key and the other end's public text. seal and the two openers then use that
 * key with the method, path, direction and binding, which _aad folds into the associated data.
 * Both ends must pass the same values, or the tag check fails. For a reply, the binding comes from
 * reply_binding over the sealed request. Nothing is kept between calls.
 */
#include "integrations/sync/seal.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

#include "core/encoding.h"

namespace corvance::sync::seal {

namespace {

// Fixed on both ends; changing either breaks every link.
constexpr std::string_view kHkdfSalt = "qx-sync-1";                   // 9 bytes
constexpr std::string_view kHkdfInfo = "qx-sync body sealing v1.0";   // 25 bytes
// Pinning the lengths stops the build when a character is added to or lost from either text,
// instead of yielding keys the other end can't match.
static_assert(kHkdfSalt.size() == 9 && kHkdfInfo.size() == 25);

// With the version byte, the shortest sealed body is 1 + 12 + 16 = 29 bytes, which holds an empty
// plaintext.
constexpr std::size_t kNonceLen = 12, kTagLen = 16;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The key's length alone picks the AES variant; the 32 bytes from shared_key give AES-256. Any
// other length gives null, which seal reports as std::invalid_argument and the openers as
// SealError.
const EVP_CIPHER* aes_gcm_for(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Password callback for the PEM reader. Returning -1 makes an encrypted key fail to load; with no
// callback, OpenSSL's default one would prompt on the terminal.
int no_password(char*, int, int, void*) { return -1; }

}  // namespace

Key new_private_key() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!raw) throw std::runtime_error("could not make an X25519 key");
  // The shared_ptr can't delete an EVP_PKEY by itself, so it is handed EVP_PKEY_free, which runs
  // when the last copy of the Key goes.
  return Key(raw, EVP_PKEY_free);
}

std::string private_pem(const Key& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments are what make the PEM unencrypted.
  if (!bio || !key ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("the private key could not be written as PEM");
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied into the result before bio is
  // freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Key load_private_pem(std::string_view data) {
  // A memory BIO made this way reads the caller's bytes in place, without a copy.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
  if (!k) throw std::runtime_error("not an unencrypted PEM private key");
  return Key(k, EVP_PKEY_free);
}

std::string public_text(const Key& key) { return signing::public_key_text(key); }

// X25519 gives 32 raw secret bytes, and HKDF-SHA256 with the fixed salt and info turns them into
// the sealing key. One end's private key with the other's public text gives the same result as the
// reverse, so both ends reach one key without sending it.
std::string shared_key(const Key& mine, std::string_view theirs_text) {
  const std::string raw = signing::unb64(theirs_text);
  // Text that unb64 can't decode has already thrown std::invalid_argument with a message of its
  // own.
  if (raw.size() != 32) throw std::invalid_argument("The Hub's key in the link key is not valid.");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()), EVP_PKEY_free);
  if (!peer) throw std::invalid_argument("The Hub's key in the link key is not valid.");

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  unsigned char secret[32];
  size_t secret_len = sizeof secret;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &secret_len) != 1 || secret_len != 32)
    throw std::invalid_argument("The X25519 key exchange failed.");
  // OR-ing all 32 bytes takes the same time whatever the secret holds; stopping at the first
  // non-zero byte would not.
  unsigned char any = 0;
  for (unsigned char b : secret) any |= b;
  // A small-order peer key gives all zeros (RFC 7748, 6.1).
  if (any == 0) throw std::invalid_argument("The Hub's key in the link key is not valid.");

  // No HKDF mode is set, so OpenSSL's default applies: extract, then expand.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  unsigned char out[32];
  size_t out_len = sizeof out;
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), bytes(kHkdfSalt), static_cast<int>(kHkdfSalt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), secret, static_cast<int>(secret_len)) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), bytes(kHkdfInfo), static_cast<int>(kHkdfInfo.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), out, &out_len) != 1)
    throw std::runtime_error("HKDF-SHA256 failed");
  // A plain memset on an array about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(secret, sizeof secret);
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

std::string reply_binding(std::string_view sealed_request) {
  // The length test comes first so that reading byte 0 is valid on an empty body. There is no key
  // here, so only the framing is checked, not the tag.
  if (sealed_request.size() < 1 + kNonceLen + kTagLen || sealed_request[0] != VERSION)
    throw SealError("not a sealed body");
  return signing::b64(sealed_request.substr(1, kNonceLen)) + "\n" + security::sha256_hex(sealed_request);
}

// Direction "req", method "post" and path "/x" give the lines req, POST and /x. The path goes in
// exactly as given, so both ends must use the same spelling of it.
std::string _aad(std::string_view method, std::string_view path, std::string_view direction,
                 std::string_view binding) {
  std::string m(method);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  std::string out = std::string(direction) + "\n" + m + "\n" + std::string(path);
  // An empty binding adds no trailing newline either, so an unbound body keeps exactly three
  // lines.
  if (!binding.empty()) out.append("\n").append(binding);
  return out;
}

std::string seal(std::string_view key, std::string_view plaintext, std::string_view method,
                 std::string_view path, std::string_view direction, std::string_view binding) {
  const EVP_CIPHER* cipher = aes_gcm_for(key.size());
  if (!cipher) throw std::invalid_argument("a sealing key must be 16, 24 or 32 bytes");
  // GCM ciphertext is as long as its plaintext, so the full size is known up front: 100 bytes of
  // text make 1 + 12 + 100 + 16 = 129.
  std::string out(1 + kNonceLen + plaintext.size() + kTagLen, '\0');
  out[0] = VERSION;
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  // Each call draws a new nonce. The key stays the same from body to body, and GCM loses both
  // secrecy and integrity when a nonce repeats under one key.
  if (RAND_bytes(nonce, kNonceLen) != 1) throw std::runtime_error("the secure random source failed");
  const std::string aad = _aad(method, path, direction, binding);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceLen);
  // The order matters: cipher, nonce length, then key and nonce, since the length must be set
  // before the nonce is read. The associated data goes in with a null output before any text, and
  // the tag exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plaintext.size()) != 1)
    throw std::runtime_error("AES-GCM sealing failed");
  return out;
}

std::string open_(std::string_view key, std::string_view blob, std::string_view method,
                  std::string_view path, std::string_view direction, std::string_view binding) {
  // Checking the size first also keeps the unsigned subtraction for the ciphertext length below
  // from wrapping.
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != VERSION) throw SealError("not a sealed body");
  const EVP_CIPHER* cipher = aes_gcm_for(key.size());
  if (!cipher) throw SealError("sealed body could not be opened");
  // blob is a view, so the nonce pointer and ct refer to the caller's bytes.
  const auto* nonce = bytes(blob.substr(1, kNonceLen));
  const std::string_view ct = blob.substr(1 + kNonceLen, blob.size() - 1 - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  const std::string aad = _aad(method, path, direction, binding);
  std::string out(ct.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  // The tag is compared only in EVP_DecryptFinal_ex. Until that returns 1 the text in out is
  // unproven, and the throw discards it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1)
    throw SealError("sealed body could not be opened");
  return out;
}

void open_in_place(std::string_view key, std::string& blob, std::string_view method, std::string_view path,
                   std::string_view direction, std::string_view binding) {
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != VERSION) throw SealError("not a sealed body");
  const EVP_CIPHER* cipher = aes_gcm_for(key.size());
  if (!cipher) throw SealError("sealed body could not be opened");
  // blob is a std::string here, so substr copies. The copy has a name because the pointer from
  // bytes(nonce) must stay valid through the calls below.
  const std::string nonce = blob.substr(1, kNonceLen);
  std::string tag = blob.substr(blob.size() - kTagLen);
  const std::size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
  const std::string aad = _aad(method, path, direction, binding);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, last = 0;
  // GCM decrypts onto the very bytes it reads (never onto bytes that
  // overlap them otherwise); the text then moves to the front.
  auto* text = reinterpret_cast<unsigned char*>(blob.data()) + 1 + kNonceLen;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), text, &len, text, static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), text + len, &last) != 1) {
    // What was decrypted is not proven: none of it is kept.
    OPENSSL_cleanse(blob.data(), blob.size());
    // clear alone would leave the decrypted bytes in the string's buffer, hence the wipe before
    // it.
    blob.clear();
    throw SealError("sealed body could not be opened");
  }
  // Dropping the 13 bytes of version and nonce moves the text to the front; resize then cuts off
  // the tag. A 129-byte blob goes to 116, then 100.
  blob.erase(0, 1 + kNonceLen);
  blob.resize(ct_len);
}

}  // namespace corvance::sync::seal
