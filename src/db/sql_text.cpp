// Text that goes into statements: quoted identifiers and id arrays, and
// the binary form of a bytea parameter.
#include <string>

#include "db/session.h"

namespace corvance::db {

Param to_param(const Bytes& b) { return to_param(Bytes{b.data}); }

Param to_param(Bytes&& b) {
  Param p(std::move(b.data));
  p.binary = true;
  return p;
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

std::string text_array(const std::vector<std::optional<std::string>>& texts) {
  std::string out = "{";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ',';
    if (!t) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace corvance::db
