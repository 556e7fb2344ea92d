/*
 * Tells the Hub who is calling: console users by a password and then a signed token, linked stores
 * by a signature on each call. The head checks judge a request by its headers and name its sender;
 * signed_node and current_user_at then decide in full and may refuse what a head check admitted.
 * Both console steps go through token_subject, so they agree on what a valid token is. Password
 * checks share one count of failures and running checks, guarded by budget_lock.
 */
#include "hub/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/app.h"
#include "api/rate_limit.h"
#include "core/costly_work.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/session.h"
#include "hub/device_cookie.h"
#include "hub/keys.h"
#include "hub/rows.h"
#include "core/encoding.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::hub_auth {

namespace fs = std::filesystem;

namespace {

// The stored text does not record these values, so changing any but the salt length makes existing
// hashes stop matching. One derivation needs about 128 * 16384 * 8 bytes, or 16 MiB.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint32_t kScryptR = 8, kScryptP = 1;
constexpr std::size_t kKeyLen = 32, kSaltLen = 16;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return out;
}

std::string scrypt(std::string_view password, std::string_view salt) {
  unsigned char key[kKeyLen];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_SCRYPT, nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set1_pbe_pass(ctx, password.data(), static_cast<int>(password.size())) > 0 &&
            EVP_PKEY_CTX_set1_scrypt_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                          static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set_scrypt_N(ctx, kScryptN) > 0 && EVP_PKEY_CTX_set_scrypt_r(ctx, kScryptR) > 0 &&
            EVP_PKEY_CTX_set_scrypt_p(ctx, kScryptP) > 0;
  std::size_t len = kKeyLen;
  ok = ok && EVP_PKEY_derive(ctx, key, &len) > 0 && len == kKeyLen;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("scrypt failed");
  return std::string(reinterpret_cast<char*>(key), kKeyLen);
}

// "4f" gives 4 << 4 | 15 = 79. An odd length or a non-hex character gives nullopt; empty text
// gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 128) return false;
  return true;
}

// Constant in the position of the first difference.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sign(std::string_view body) {
  return sync::signing::b64(security::hmac_sha256(_secret(), body));
}

[[noreturn]] void refuse_console() { throw HttpError(401, NOT_SIGNED_IN); }
[[noreturn]] void refuse_store(const char* why = NOT_ACCEPTED) { throw HttpError(401, why); }

}  // namespace

// Gives "scrypt$", 32 hex digits of salt, "$" and 64 of key, 104 characters in all.
std::string hash_password(std::string_view password) {
  std::string salt = random_bytes(kSaltLen);
  return "scrypt$" + security::to_hex(salt) + "$" +
         security::to_hex(costly_work::run([&] { return scrypt(password, salt); }));
}

bool check_password(std::string_view password, const std::optional<std::string>& stored) {
  std::vector<std::string_view> parts;
  std::optional<std::string> salt;
  try {
    if (!stored) return false;
    std::string_view rest = *stored;
    // "scrypt$ab$cd" yields "scrypt" and "ab" here; "cd" is the rest, pushed after the loop.
    for (std::size_t dollar; (dollar = rest.find('$')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, dollar));
      rest.remove_prefix(dollar + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 3 || !ascii(parts[2])) return false;
    salt = from_hex(parts[1]);
    if (!salt) return false;
  } catch (...) {
    return false;
  }
  // A derivation that throws counts as a mismatch, but an exception from costly_work::run itself
  // reaches the caller, outside this inner try.
  return costly_work::run([&] {
    try {
      return same_text(security::to_hex(scrypt(password, *salt)), parts[2]);
    } catch (...) {
      return false;
    }
  });
}

namespace {

std::mutex budget_lock;
std::deque<double> budget_failures;  // clock times of the last minute's failures
int budget_checking = 0;             // places taken and not yet given back

constexpr double kBudgetWindow = 60.0;

void prune_budget(double now) {
  while (!budget_failures.empty() && now - budget_failures.front() >= kBudgetWindow) budget_failures.pop_front();
}

// 0 while the budget has room, else the whole seconds until it may.
long long budget_wait(double now) {
  prune_budget(now);
  // Running checks count as if they had failed, or many parallel sign-ins could all start before
  // the first failure was recorded. With a limit of 5, three failures and two running checks leave
  // no room.
  if (static_cast<int>(budget_failures.size()) + budget_checking < FAILED_SIGNINS_PER_MINUTE) return 0;
  // Checks under way take the rest: they end within a second or so.
  const double free_at = budget_failures.empty() ? now + 1 : budget_failures.front() + kBudgetWindow;
  // Rounded up: an oldest failure at 100.0 frees its room at 160.0, so at 130.5 the wait is 30. At
  // least 1, because 0 tells the callers there is room.
  return std::max(1LL, static_cast<long long>(std::ceil(free_at - now)));
}

[[noreturn]] void refuse_budget(long long wait) {
  throw HttpError(429,
                  "Too many failed sign-ins company-wide. Try again in " + rate_limit::describe(wait) +
                      ", or sign in on the Hub computer itself.",
                  {{"Retry-After", std::to_string(wait)}});
}

}  // namespace

void require_signin_budget() {
  long long wait;
  {
    std::lock_guard g(budget_lock);
    wait = budget_wait(rate_limit::clock_seconds());
  }
  if (wait > 0) refuse_budget(wait);
}

// The test and the increment share one lock, so two callers can't both take the last place, as
// they could after require_signin_budget, which only looks.
SigninPlace take_signin_place() {
  long long wait;
  {
    std::lock_guard g(budget_lock);
    wait = budget_wait(rate_limit::clock_seconds());
    if (wait == 0) {
      ++budget_checking;
      return SigninPlace();
    }
  }
  refuse_budget(wait);
}

// A place not marked as failed, whether the password matched or an exception cut the check short,
// is given back without using up the budget.
SigninPlace::~SigninPlace() {
  if (!held_) return;
  std::lock_guard g(budget_lock);
  --budget_checking;
}

// Swaps the place for a failure under one lock, so the total never dips: three failures and two
// checks become four and one. Clearing held_ keeps the destructor, or a second call, from giving
// the place back again.
void SigninPlace::failed() {
  if (!held_) return;
  held_ = false;
  const double now = rate_limit::clock_seconds();
  std::lock_guard g(budget_lock);
  --budget_checking;
  budget_failures.push_back(now);
}

void reset_signin_budget_for_testing() {
  std::lock_guard g(budget_lock);
  budget_failures.clear();
}

// The key is the file's trimmed text, not the bytes it encodes. It is read anew for each
// signature, so replacing the file ends every token signed before.
std::string _secret() {
  std::string path = (fs::path(hub_db::data_dir()) / SECRET_FILE).string();
  if (!fs::exists(path)) hub_keys::create_private_file(path, sync::signing::b64(random_bytes(48)));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text::trim(text.str());
}

// Both values are integers, so the JSON needs no escaping. Nothing is stored about a token: it
// holds until its expiry, unless current_user_at refuses its user.
std::string make_token_at(const hub::HubUser& user, long long now) {
  std::string json = "{\"sub\": " + std::to_string(user.id) + ", \"exp\": " +
                     std::to_string(now + TOKEN_TTL) + "}";
  std::string body = sync::signing::b64(json);
  return body + "." + sign(body);
}

std::string make_token(const hub::HubUser& user) {
  return make_token_at(user, static_cast<long long>(sync::signing::unix_now()));
}

hub::HubUser current_user(const api::Request& req, db::Session& db) {
  const std::string* h = req.headers.find("Authorization");
  return current_user_at(h ? std::optional<std::string>(*h) : std::nullopt, db, sync::signing::unix_now());
}

// Proves the token only, without the database: whether the user still exists is left to
// current_user_at. Anything thrown on the way, such as by malformed JSON, gives nullopt.
std::optional<long long> token_subject(std::string_view header, double now) {
  try {
    std::string_view rest = header.substr(std::min<std::size_t>(7, header.size()));
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view body = rest.substr(0, dot), signature = rest.substr(dot + 1);
    std::string expected = sign(body);
    if (header.rfind("Bearer ", 0) != 0 || !ascii(signature) || !same_text(signature, expected)) return std::nullopt;
    auto payload = nlohmann::json::parse(sync::signing::unb64(body));
    if (!payload.is_object() || !payload.contains("exp") || !payload["exp"].is_number() ||
        !payload.contains("sub") || !payload["sub"].is_number_integer())
      return std::nullopt;
    // A token is still good at its expiry itself: exp 1000 passes at 1000.0 and is refused at
    // 1000.5.
    if (payload["exp"].get<double>() < now) return std::nullopt;
    return payload["sub"].get<long long>();
  } catch (...) {
    return std::nullopt;
  }
}

// The row is read on every call, so deactivating a user takes effect while their tokens are
// unexpired. A bad token, an unknown user and an inactive one get the same answer.
hub::HubUser current_user_at(const std::optional<std::string>& authorization, db::Session& db,
                             double now) {
  const std::optional<long long> sub = token_subject(authorization.value_or(""), now);
  if (!sub) refuse_console();
  auto user = hub_rows::find_user(*sub, db);
  if (!user || !user->is_active) refuse_console();
  return *user;
}

const hub::HubUser& require_owner(const hub::HubUser& user) {
  if (user.role != "owner") throw HttpError(403, OWNER_ONLY);
  return user;
}

hub::Node signed_node(const api::Request& req, db::Session& db) {
  auto header = [&](const char* name) -> std::string {
    const std::string* v = req.headers.find(name);
    return v ? *v : std::string();
  };
  const std::string node_id = header("x-qx-node"), timestamp = header("x-qx-timestamp"),
                    nonce = header("x-qx-nonce"), signature = header("x-qx-signature");
  if (node_id.empty() || timestamp.empty() || nonce.empty() || signature.empty()) refuse_store(UNSIGNED);
  // Checked before anything is looked up: a stranger's body or nonce never
  // costs more than its size.
  if (req.body.size() > MAX_SIGNED_BODY) throw HttpError(413, "Request body too large.");
  if (nonce.size() > MAX_NONCE) refuse_store();

  // The signature is checked before the nonce is stored, so only calls signed with a live node's
  // key add rows to seen_nonces.
  auto node = hub_rows::find_node(node_id, db);
  if (!node || node->revoked_at ||
      !sync::signing::verify(node->public_key, req.method, req.path, timestamp, nonce, req.body, signature))
    refuse_store();
  // One statement decides a replay, so two requests racing with one nonce
  // can't both pass (the second waits for the first and then finds it).
  // The clean-up and the node's last-seen time travel with the nonce in one
  // exchange; a refused nonce rolls them back with it.
  Timestamp now = utc_now();
  // A timestamp may be off by the skew either way, so a signature can stay acceptable for twice
  // that long and its nonce must be kept as long: a skew of 300 seconds gives 600.
  auto window = std::chrono::microseconds(static_cast<long long>(2 * sync::signing::MAX_SKEW_SECONDS * 1e6));
  db.defer("DELETE FROM seen_nonces WHERE seen_at < $1", {db::to_param(now - window)});
  db.defer("UPDATE nodes SET last_seen = $1 WHERE id = $2", {db::to_param(now), db::to_param(node->id)});
  if (db.exec("INSERT INTO seen_nonces (nonce, node_id, seen_at) VALUES ($1, $2, $3) "
              "ON CONFLICT (nonce) DO NOTHING RETURNING nonce",
              nonce, node->id, now)
          .empty())
    refuse_store();
  // Committed before the route does its work, so a later failure there can't free the nonce for
  // reuse. Work already pending in this session is committed too.
  db.commit();
  node->last_seen = now;
  return *node;
}

// The node is looked up from the head, so a stranger claiming a store's
// call is refused before its body is reserved, let alone read; the
// signature, nonce and clock are checked with the body, in the route.
api::Admission signed_head(const api::Request& head) {
  for (const char* h : {"x-qx-node", "x-qx-timestamp", "x-qx-nonce", "x-qx-signature"})
    if (head.headers.get(h).empty()) return {api::Response::error(401, UNSIGNED)};
  const std::string node_id = head.headers.get("x-qx-node");
  if (head.headers.get("x-qx-nonce").size() > MAX_NONCE) return {api::Response::error(401, NOT_ACCEPTED)};
  db::Result r;
  try {
    r = db::read_once("SELECT revoked_at IS NULL AS live FROM nodes WHERE id = $1", node_id);
  } catch (const std::exception& e) {
    // The database away or busy: answered so from the head, never let in as
    // a stranger's call with a store's cap.
    if (auto answer = api::error_response(e, true)) return {std::move(*answer)};
    throw;
  }
  if (r.empty() || !r[0]["live"].boolean()) return {api::Response::error(401, NOT_ACCEPTED)};
  api::Admission a;
  a.sender = api::request_budget::known_sender("node:" + node_id);
  return a;
}

// Costs an HMAC and no database read; whether the user is still active is left to current_user_at.
api::Admission console_head(const api::Request& head) {
  const auto user = token_subject(head.headers.get("authorization"), sync::signing::unix_now());
  if (!user) return {api::Response::error(401, NOT_SIGNED_IN)};
  api::Admission a;
  a.sender = api::request_budget::known_sender("user:" + std::to_string(*user));
  return a;
}

// A sign-in is a stranger's, but for one carrying a device cookie a sign-in
// of that user left (well-signed and unexpired: it costs an HMAC, no
// database): that device is its user's.
api::Admission signin_head(const api::Request& head) {
  // Starts from open_head, so a known device changes only whom the request is counted under, not
  // the body cap.
  api::Admission a = open_head(head);
  const auto devices = hub_device::presented(head, sync::signing::unix_now());
  if (!devices.empty()) a.sender.person = "user:" + std::to_string(devices.front().user_id);
  return a;
}

// Refuses nothing and leaves Admission's defaults, where open_head sets a body cap of its own.
api::Admission unsigned_head(const api::Request&) { return {}; }

api::Admission open_head(const api::Request&) { return {std::nullopt, api::kUnsignedBodyBytes}; }

}  // namespace corvance::hub_auth
