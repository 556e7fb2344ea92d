/*
 * Runs the seller's consent round trip and keeps the resulting tokens usable. consent_url stores a
 * fresh nonce and sends it out inside the state; exchange_code checks that state, trades the code
 * for a token record and stores it; valid_access_token then serves the record or renews it. The
 * nonce and the seller's record live in secrets_repo, while application tokens stay in a
 * process-wide map keyed by environment. Seller and application grants share token_call for the
 * request and token_reply for checking a success answer before it is kept.
 */
#include "integrations/ebay/oauth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"
#include "core/encoding.h"

namespace corvance::ebay_oauth {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kStateSecret = "ebay_oauth_state";
constexpr const char* kTokenSecret = "ebay_oauth_token";
constexpr double kTimeout = 30;
// Seconds taken off a token's life, so one handed out still has time to be used: a 7200 s token is
// served for 7080 s.
constexpr double kMargin = 120;

constexpr const char* kNoCode = "No authorization code found in what was pasted.";
constexpr const char* kStateRefused =
    "This eBay approval doesn't match the connect request from this shop. Click \"Connect eBay "
    "account\" again.";

// The deadline is on now()'s scale with kMargin already taken off, so readers compare it directly
// with now().
struct CachedToken {
  std::string token;
  double deadline = 0;
};
// Written without a lock on purpose: racing misses each fetch, last one wins.
std::map<std::string, CachedToken> g_app_token;
std::mutex g_app_token_mu;  // guards the map's structure only

// Wall-clock seconds, not a steady clock: `_obtained_at` is stored and has to stay comparable
// after a restart.
double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Base64 in the URL-safe alphabet without padding, so the state needs no escaping in a query.
std::string b64(std::string_view bytes) {
  std::string s = security::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Undoes b64: the alphabet is swapped back and the dropped padding restored, so 22 characters gain
// two '='.
std::string unb64(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return security::base64_decode(s);
}

std::string basic_auth(db::Session* db) {
  return security::base64_encode(ebay_config::app_id(db) + ":" + ebay_config::cert_id(db));
}

// The status is not judged here: each caller decides what a refusal or an outage means for its own
// grant.
http::Response token_call(const std::vector<std::pair<std::string, std::string>>& fields,
                          db::Session* db) {
  http::Request req;
  req.method = "POST";
  req.url = ebay_config::endpoints(db).token;
  req.headers = {{"Authorization", "Basic " + basic_auth(db)},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = ebay_common::form_body(fields);
  req.limits = http::api_call(kTimeout, kMostTokenReply);
  return ebay_common::send(req);
}

// Replaces the whole record, so anything to be kept from the old one must already be in `reply`.
// Whole seconds round the time down, which can only make the token look slightly older.
void store(const Json& reply, db::Session* db) {
  Json rec = reply;
  rec["_obtained_at"] = static_cast<long long>(now());
  secrets_repo::set_secret(kTokenSecret, rec.dump(), db);
}

std::optional<Json> load(db::Session* db) {
  std::string raw = secrets_repo::get_secret(kTokenSecret, db);
  if (raw.empty()) return std::nullopt;
  // Parsing with exceptions off turns a damaged record into "none". Valid JSON that is not an
  // object still gets through, so the caller checks for that.
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Accepts a number or a numeric string. With the fallback 0, a record without `_obtained_at`
// counts as obtained in 1970 and therefore as expired.
double number_or(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Longest token lifetime taken from eBay: its tokens live two hours, and a
// year already means the reply is wrong, not generous.
constexpr double kMaxLifetime = 366.0 * 24 * 3600;

// The `expires_in` of a token reply in seconds, 7200 when missing or null;
// absent when it is no number, or not above zero, or past kMaxLifetime.
std::optional<double> lifetime_of(const Json& reply) {
  if (!reply.contains("expires_in") || reply["expires_in"].is_null()) return 7200;
  const Json& v = reply["expires_in"];
  double seconds = 0;
  if (v.is_number()) {
    seconds = v.get<double>();
  } else if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      seconds = std::stod(t, &used);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // The whole string must be the number: "7200" uses 4 of 4 characters and passes, "7200s" uses
    // 4 of 5 and is refused.
    if (used != t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Written as a negated range so that NaN, which std::stod reads from "nan", fails as well.
  if (!(seconds > 0 && seconds <= kMaxLifetime)) return std::nullopt;
  return seconds;
}

// A token endpoint's success reply, checked before anything of it is kept.
Json token_reply(const http::Response& res) {
  Json reply = ebay_common::parse_body(res.body);
  if (!reply.is_object())
    throw ebay_common::ReplyError("eBay's token answer could not be read: it is not a JSON object.");
  if (ebay_common::text_of(reply, "access_token").empty())
    throw ebay_common::ReplyError("eBay's token answer could not be used: it holds no access token.");
  if (!lifetime_of(reply))
    throw ebay_common::ReplyError(
        "eBay's token answer could not be used: its lifetime (expires_in) is not a number of seconds "
        "between 1 and a year.");
  return reply;
}

// eBay turned the token down (a refused grant or client): the shop has to
// connect again. Any other status above 300 (eBay down, throttling) says
// nothing about the connection.
bool refused(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// Query parameters with their values decoded; empty values dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // `<=` lets a trailing separator yield one last empty part, which has no '=' and is skipped.
  // "code=ab&state=&x" gives only {code, ab}.
  while (pos <= q.size()) {
    std::size_t amp = q.find_first_of("&;", pos);
    std::string_view part = q.substr(pos, amp == std::string_view::npos ? q.size() - pos : amp - pos);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string value = text::url_decode(part.substr(eq + 1));
      if (!value.empty()) out.emplace_back(text::url_decode(part.substr(0, eq)), value);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

std::string make_state(const std::optional<std::string>& return_to, db::Session* db) {
  unsigned char raw[18];
  // Any result but 1 means `raw` was not filled with random bytes, so no nonce may be made from
  // it.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
  std::string nonce = b64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // There is one slot for the nonce, so a newer consent link supersedes an earlier one that is
  // still open.
  secrets_repo::set_secret(kStateSecret, nonce, db);
  Json state = {{"n", nonce}};
  if (return_to && !return_to->empty()) state["r"] = ebay_common::cut(*return_to, 200);
  return b64(state.dump(-1, ' ', true));
}

std::string consent_url(const std::optional<std::string>& return_to, db::Session* db) {
  return ebay_config::endpoints(db).auth + "?" +
         ebay_common::form_body({{"client_id", ebay_config::app_id(db)},
                                 {"redirect_uri", ebay_config::ru_name(db)},
                                 {"response_type", "code"},
                                 {"scope", ebay_config::SCOPES},
                                 {"prompt", "login"},
                                 {"state", make_state(return_to, db)}});
}

// Compares the nonce only and does not clear it; exchange_code does that once the exchange has
// succeeded. A state that can't be decoded or parsed leaves `given` empty and is refused like a
// wrong one.
void check_state(const std::optional<std::string>& state, db::Session* db) {
  if (!state) return;
  std::string stored = secrets_repo::get_secret(kStateSecret, db);
  std::string given;
  try {
    Json j = Json::parse(unb64(*state));
    if (j.is_object() && j.contains("n") && j["n"].is_string()) given = j["n"].get<std::string>();
  } catch (const std::exception&) {
  }
  // The sizes must match first, because CRYPTO_memcmp reads stored.size() bytes from both.
  // Refusing an empty `stored` means a state used again after the nonce was cleared can't match.
  if (stored.empty() || given.empty() || stored.size() != given.size() ||
      CRYPTO_memcmp(stored.data(), given.data(), stored.size()) != 0)
    throw std::runtime_error(kStateRefused);
}

Pasted parse_pasted(const std::optional<std::string>& text) {
  std::string t = unicode::strip(text.value_or(""));
  Pasted out;
  if (t.find("code=") != std::string::npos) {
    // `q` is a view into `t`; text without a '?' is parsed as a query from its start. With one,
    // "...?code=v%5E1&state=s#top" is cut to the part between '?' and '#', giving code "v^1" and
    // state "s".
    std::string_view q = t;
    if (auto qm = t.find('?'); qm != std::string::npos) {
      q = std::string_view(t).substr(qm + 1);
      q = q.substr(0, q.find('#'));
    }
    for (const auto& [k, v] : parse_query(q)) {
      // The first non-empty value wins when a parameter is repeated.
      if (k == "code" && out.code.empty()) out.code = v;
      if (k == "state" && !out.state) out.state = v;
    }
  } else if (t.find('%') != std::string::npos) {
    out.code = text::percent_decode(t);
  } else {
    out.code = t;
  }
  // Stripped again because decoding can uncover white space, as in "abc%0A". A code of nothing
  // else becomes empty, which exchange_code rejects.
  out.code = unicode::strip(out.code);
  return out;
}

Json exchange_code(const std::string& code, const std::optional<std::string>& state,
                   db::Session* db) {
  if (!ebay_config::is_app_configured(db)) throw std::runtime_error(NOT_CONFIGURED_MESSAGE);
  Pasted pasted = parse_pasted(code);
  if (pasted.code.empty()) throw std::runtime_error(kNoCode);
  // A state passed by the caller takes precedence over the one in the pasted address; an empty one
  // counts as absent. This runs before the code is sent to eBay.
  check_state(state && !state->empty() ? state : pasted.state, db);
  http::Response res = token_call({{"grant_type", "authorization_code"},
                                   {"code", pasted.code},
                                   {"redirect_uri", ebay_config::ru_name(db)}},
                                  db);
  if (res.status >= 300)
    throw std::runtime_error("eBay token exchange failed (" + std::to_string(res.status) +
                             "): " + ebay_common::cut(res.body, 300));
  Json reply = token_reply(res);
  store(reply, db);
  // Cleared last, so a failed exchange leaves the nonce in place and the same state can be tried
  // again.
  secrets_repo::set_secret(kStateSecret, std::nullopt, db);
  return reply;
}

std::optional<std::string> valid_access_token(db::Session* db) {
  auto rec = load(db);
  if (!rec || !rec->is_object() || rec->empty()) return std::nullopt;
  double obtained = number_or(*rec, "_obtained_at", 0);
  // A lifetime out of range (kept before replies were checked) counts as
  // expired, so the record is refreshed rather than trusted for ever.
  double lifetime = lifetime_of(*rec).value_or(0);
  // Obtained at 1,000,000 with a lifetime of 7200, the token is served without a call to eBay
  // until 1,007,080.
  if (now() < obtained + lifetime - kMargin) {
    std::string t = ebay_common::text_of(*rec, "access_token");
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  }
  std::string refresh = ebay_common::text_of(*rec, "refresh_token");
  if (refresh.empty()) return std::nullopt;
  http::Response res = token_call(
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"scope", ebay_config::SCOPES}},
      db);
  if (res.status >= 300) {
    // A 401 returns no token and a 503 throws; neither touches the stored record.
    if (refused(res.status)) return std::nullopt;
    throw ebay_common::ReplyError("eBay's sign-in service is unavailable (HTTP " + std::to_string(res.status) +
                                  "). The shop's eBay connection is kept; try again in a few minutes.");
  }
  Json reply = token_reply(res);
  // The old refresh token is carried over when the reply names none. store replaces the record, so
  // without this the next expiry would find nothing to renew with.
  if (!reply.contains("refresh_token")) reply["refresh_token"] = refresh;
  store(reply, db);
  std::string t = ebay_common::text_of(reply, "access_token");
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

std::optional<std::string> app_access_token(db::Session* db) {
  if (!ebay_config::is_app_configured(db)) return std::nullopt;
  std::string envname = ebay_config::environment(db);
  {
    // The lock is released before the request goes out, so a slow answer from eBay doesn't hold up
    // threads that find a cached token.
    std::lock_guard lock(g_app_token_mu);
    auto it = g_app_token.find(envname);
    if (it != g_app_token.end() && now() < it->second.deadline) return it->second.token;
  }
  Json reply;
  // Its callers go on without a token, so an unusable answer is no token.
  try {
    http::Response res =
        token_call({{"grant_type", "client_credentials"}, {"scope", ebay_config::API_SCOPE}}, db);
    if (res.status >= 300) return std::nullopt;
    reply = token_reply(res);
  } catch (const ebay_common::ServiceCallError&) {
    return std::nullopt;
  }
  std::string token = ebay_common::text_of(reply, "access_token");
  double received = now();
  // Dereferencing is sound because token_reply has thrown for an absent lifetime, and its upper
  // bound keeps the cast in range. The cast drops fractions: 7200.9 becomes 7200.
  double lifetime = static_cast<double>(static_cast<long long>(*lifetime_of(reply)));
  {
    std::lock_guard lock(g_app_token_mu);
    g_app_token[envname] = {token, received + lifetime - kMargin};
  }
  return token;
}

// Only the token record goes; a pending consent nonce and the cached application tokens stay.
void disconnect(db::Session* db) { secrets_repo::set_secret(kTokenSecret, std::nullopt, db); }

void reset_app_token_cache() {
  std::lock_guard lock(g_app_token_mu);
  g_app_token.clear();
}

}  // namespace corvance::ebay_oauth
