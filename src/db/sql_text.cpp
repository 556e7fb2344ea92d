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

}  // namespace corvance::db
