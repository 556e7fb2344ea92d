// Text that goes into statements: a bytea parameter's hex form, quoted
// identifiers and id arrays.
#include <string>

#include "db/session.h"

namespace corvance::db {

Param to_param(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + b.data.size() * 2);
  for (unsigned char c : b.data) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string id_array(const std::set<long long>& ids) {
  std::string out = "{";
  for (long long id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "}";
}

}  // namespace corvance::db
