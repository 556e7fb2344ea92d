/*
 * Turns raw environment text into switches, ints and lists. The TLS switch and the int reader are
 * thin calls to the general ones, and the certificate names build on the list splitter. Nothing is
 * cached here: each call asks get again.
 */
#include "core/env_readers.h"

#include <cctype>
#include <limits>
#include <stdexcept>

#include "core/env.h"
#include "core/text.h"
#include "core/whole_number.h"

namespace corvance::env {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

bool env_true(const std::string& name, bool fallback) {
  auto raw = get(name);
  if (!raw) return fallback;
  std::string v = text::lower(text::trim(*raw));
  if (v.empty()) return fallback;
  // Words such as "off" or "n" are not in this set, so they read as true.
  return !(v == "0" || v == "false" || v == "no");
}

bool tls_enabled() { return env_true("TLS_ENABLED", true); }

std::vector<std::string> split_env_list(const std::string& name) {
  std::string raw = get(name).value_or("");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = raw.find(',', start);
    std::string piece = text::trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // "a, ,b," gives "a" and "b"; an unset variable is one empty piece, so the list comes out
    // empty.
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int parse_decimal(const std::string& raw, const std::string& name) {
  const auto v = whole_number(raw);
  // The range test must precede the cast below, which would otherwise silently change a value too
  // wide for int.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    throw std::invalid_argument(name + " is not an integer: '" + raw + "'");
  return static_cast<int>(*v);
}

// The fallback takes the same parse, so a malformed one throws too, under the variable's name.
int env_int(const std::string& name, const std::string& fallback) {
  return parse_decimal(get(name).value_or(fallback), name);
}

Sans collect_sans(const std::function<std::optional<std::string>()>& detect_lan_ip) {
  Sans s;
  s.hostnames = split_env_list("TLS_HOSTNAMES");
  // The match is exact, so a configured "LocalHost" still gets "localhost" added after it.
  if (!contains(s.hostnames, "localhost")) s.hostnames.push_back("localhost");
  s.ips = split_env_list("TLS_IPS");
  if (auto lan = detect_lan_ip(); lan && !lan->empty() && !contains(s.ips, *lan)) s.ips.push_back(*lan);
  if (!contains(s.ips, "127.0.0.1")) s.ips.push_back("127.0.0.1");
  return s;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

}  // namespace corvance::env
