// How every connection of ours to a database is opened: whatever the
// configured address says, plus time-outs where it says none, so a database
// that vanishes without closing its sockets (a cut cable, a host switched
// off, a NAT that forgets the flow) is noticed within about 30 seconds
// instead of libpq's two hours of keep-alive silence.
#include <cstdlib>

#include "db/connection.h"

namespace corvance::db {

namespace {

// connect_timeout: a server on a LAN or across town answers in well under a
// second; 10 s leaves room for a TLS handshake on a loaded host (libpq
// applies it per address tried).
// keepalives: an idle wait on an answer (a request waiting on the database,
// whose own data was acknowledged) is probed after 10 s of silence and
// given up after 3 unanswered probes 5 s apart: 25 s.
// tcp_user_timeout: data sent and never acknowledged is given up after
// 30 s; without it the kernel retransmits for about 15 minutes.
constexpr std::pair<const char*, const char*> kTimeOuts[] = {
    {"connect_timeout", "10"},    {"keepalives", "1"},        {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"},  {"tcp_user_timeout", "30000"},
};

}  // namespace

ConnectParams connect_params(std::string_view conninfo) {
  ConnectParams out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (!opts) {
    std::string msg = err ? trim_message(err) : "out of memory";
    PQfreemem(err);
    throw DbError("The database address can't be read: " + hide_password(msg, conninfo), "08001");
  }
  // The parsed form, a URL's query parameters included: given back as
  // keywords, so ours can be added without rewriting the user's string.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    out.keywords.emplace_back(o->keyword);
    out.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  add_time_outs(out);
  return out;
}

ConnectParams connect_params(const std::vector<std::pair<std::string, std::string>>& given) {
  ConnectParams out;
  for (const auto& [key, value] : given) {
    out.keywords.push_back(key);
    out.values.push_back(value);
  }
  add_time_outs(out);
  return out;
}

void add_time_outs(ConnectParams& out) {
  for (const auto& [key, value] : kTimeOuts) {
    bool given = false;
    for (const auto& k : out.keywords) given = given || k == key;
    // libpq's one environment variable among these counts as set too.
    if (std::string_view(key) == "connect_timeout" && std::getenv("PGCONNECT_TIMEOUT")) given = true;
    if (given) continue;
    out.keywords.emplace_back(key);
    out.values.emplace_back(value);
  }
}

PGconn* connect(const std::string& conninfo) {
  ConnectParams p;
  try {
    p = connect_params(conninfo);
  } catch (const DbError&) {
    return PQconnectdb(conninfo.c_str());  // fails with libpq's own account of the address
  }
  return PQconnectdbParams(p.keyword_array().data(), p.value_array().data(), 0);
}

PGconn* connect_start(const std::string& conninfo) {
  ConnectParams p;
  try {
    p = connect_params(conninfo);
  } catch (const DbError&) {
    return PQconnectStart(conninfo.c_str());
  }
  return PQconnectStartParams(p.keyword_array().data(), p.value_array().data(), 0);
}

}  // namespace corvance::db
