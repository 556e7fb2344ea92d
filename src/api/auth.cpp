#include "api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/key_file.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/employee_cache.h"

namespace corvance::auth {

namespace {

constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (raw.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (raw.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Strict decoding of unpadded (or padded) base64url; nullopt on any defect.
std::optional<std::string> unb64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    const char* p = std::strchr(kAlphabet, c);
    if (!p || c == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::mutex g_key_mu;
std::optional<std::string> g_file_key;

std::string secret() {
  auto salt = env::get("PIN_SALT");
  if (salt && !salt->empty()) return *salt;
  {
    std::lock_guard lock(g_key_mu);
    if (g_file_key) return *g_file_key;
  }
  static const std::string random_key = [] {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the session key");
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
  }();
  return random_key;
}

std::string sign(std::string_view body) {
  return b64(security::hmac_sha256(secret(), body));
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The memo the guards share within one request.
struct Memo {
  enum State { NoHeader, BadToken, Inactive, Ok } state = NoHeader;
  std::optional<db::Employee> employee;
};

Memo& resolve(api::Request& req) {
  if (req.auth_memo) return *static_cast<Memo*>(req.auth_memo.get());
  auto memo = std::make_shared<Memo>();
  const std::string header = req.headers.get("authorization");
  if (header.rfind("Bearer ", 0) != 0) {
    memo->state = Memo::NoHeader;
  } else if (auto payload = verify_token(std::string_view(header).substr(7)); !payload) {
    memo->state = Memo::BadToken;
  } else {
    auto e = employee_cache::get_employee(payload->sub);
    if (e && e->is_active.value_or(false)) {
      memo->state = Memo::Ok;
      memo->employee = std::move(e);
    } else {
      memo->state = Memo::Inactive;
    }
  }
  req.auth_memo = memo;
  return *memo;
}

}  // namespace

void use_signing_key_file(const std::string& path) {
  std::string key = key_file::read_or_create(path, SIGNING_KEY_LEN);
  std::lock_guard lock(g_key_mu);
  g_file_key = std::move(key);
}

std::string make_token_at(const db::Employee& employee, long long ttl, double now) {
  nlohmann::ordered_json payload;
  payload["sub"] = employee.id;
  payload["role"] = std::string(to_string(employee.role));
  payload["exp"] = static_cast<long long>(std::floor(now)) + ttl;
  std::string body = b64(payload.dump());
  return body + "." + sign(body);
}

std::string make_token(const db::Employee& employee, long long ttl) {
  return make_token_at(employee, ttl, wall_seconds());
}

std::optional<TokenPayload> verify_token_at(std::string_view token, double now) {
  try {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view body = token.substr(0, dot);
    std::string_view sig = token.substr(dot + 1);
    std::string expected = sign(body);
    // Texts, not decoded bytes: only the exact encoding we produce passes.
    if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) != 0)
      return std::nullopt;
    auto raw = unb64(body);
    if (!raw) return std::nullopt;
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    TokenPayload p;
    auto exp = j.find("exp");
    if (exp == j.end()) p.exp = 0;
    else if (exp->is_number() && !exp->is_boolean()) p.exp = exp->get<double>();
    else return std::nullopt;
    if (p.exp < now) return std::nullopt;
    auto sub = j.find("sub");
    if (sub == j.end() || !sub->is_number_integer()) return std::nullopt;
    p.sub = sub->get<long long>();
    if (auto role = j.find("role"); role != j.end() && role->is_string()) p.role = role->get<std::string>();
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<TokenPayload> verify_token(std::string_view token) {
  return verify_token_at(token, wall_seconds());
}

db::Employee get_current_employee(api::Request& req) {
  Memo& m = resolve(req);
  switch (m.state) {
    case Memo::NoHeader: throw HttpError(401, "Not authenticated");
    case Memo::BadToken: throw HttpError(401, "Invalid or expired session");
    case Memo::Inactive: throw HttpError(401, "Account inactive");
    case Memo::Ok: break;
  }
  return *m.employee;
}

std::optional<db::Employee> get_current_employee_optional(api::Request& req) {
  Memo& m = resolve(req);
  if (m.state != Memo::Ok) return std::nullopt;
  return m.employee;
}

db::Employee require_admin(api::Request& req) {
  db::Employee e = get_current_employee(req);
  if (e.role != db::EmployeeRole::admin) throw HttpError(403, "Admin access required");
  return e;
}

db::Employee require_manager(api::Request& req) {
  db::Employee e = get_current_employee(req);
  if (e.role != db::EmployeeRole::admin && e.role != db::EmployeeRole::manager)
    throw HttpError(403, "Manager or admin access required");
  return e;
}

void remember_employee(api::Request& req, const db::Employee& employee) {
  auto memo = std::make_shared<Memo>();
  memo->state = Memo::Ok;
  memo->employee = employee;
  req.auth_memo = memo;
}

std::string client_ip(const api::Request& req) {
  std::string mode = text::lower(text::trim(env::get_or("TRUSTED_PROXY", "")));
  if (mode == "1" || mode == "true" || mode == "yes") {
    const std::string* xff = req.headers.find("x-forwarded-for");
    if (xff && !xff->empty()) {
      auto comma = xff->rfind(',');
      std::string last = text::trim(comma == std::string::npos ? std::string_view(*xff)
                                                         : std::string_view(*xff).substr(comma + 1));
      return unicode::cut(last, 64);
    }
  }
  return req.remote_addr;
}

void record_audit(const api::Request& req, std::string action, std::optional<long long> employee_id,
                  std::string entity_type, std::optional<long long> entity_id, std::string detail) {
  audit_repo::record({.action = std::move(action),
                      .employee_id = employee_id,
                      .entity_type = std::move(entity_type),
                      .entity_id = entity_id,
                      .detail = std::move(detail),
                      .ip_address = client_ip(req)});
}

void require_self(const db::Employee& signed_in, long long body_employee_id,
                  const std::string& refusal) {
  if (body_employee_id != signed_in.id) throw HttpError(403, refusal);
}

}  // namespace corvance::auth
