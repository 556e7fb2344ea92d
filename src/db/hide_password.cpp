// Passwords taken out of messages that quote a connection string.
#include <cctype>
#include <string>
#include <vector>

#include "core/text.h"
#include "db/session.h"

namespace corvance::db {

namespace {

// The passwords a connection string carries, as written: a URL's
// user:password@ and password= parameter, a key=value string's password.
std::vector<std::string> written_passwords(std::string_view c) {
  std::vector<std::string> out;
  // Empty passwords must stay out: hide_password would find an empty text at every position and
  // insert stars without end.
  auto keep = [&](std::string_view p) {
    if (!p.empty()) out.emplace_back(p);
  };
  if (c.starts_with("postgresql://") || c.starts_with("postgres://")) {
    const std::string_view rest = c.substr(c.find("://") + 3);
    // libpq ends the user part at the first '@' before any '/'.
    const std::size_t at = rest.find_first_of("@/");
    if (at != std::string_view::npos && rest[at] == '@') {
      const std::string_view userinfo = rest.substr(0, at);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos)
        keep(userinfo.substr(colon + 1));
    }
    std::size_t q = rest.find('?');
    // `q` stands on the '?' and then on each '&', and the last parameter runs to the end of the
    // string.
    while (q != std::string_view::npos) {
      const std::size_t end = rest.find('&', q + 1);
      const std::string_view param = rest.substr(q + 1, end == std::string_view::npos ? end : end - q - 1);
      if (param.starts_with("password=")) keep(param.substr(9));
      q = end;
    }
    return out;
  }
  for (std::size_t i = c.find("password"); i != std::string_view::npos; i = c.find("password", i + 1)) {
    // The word counts only at the start or after white space, and only with an '=' behind it, so
    // dbname=password is passed over.
    if (i > 0 && !std::isspace(static_cast<unsigned char>(c[i - 1]))) continue;
    std::size_t j = i + 8;
    while (j < c.size() && std::isspace(static_cast<unsigned char>(c[j]))) ++j;
    if (j >= c.size() || c[j] != '=') continue;
    ++j;
    while (j < c.size() && std::isspace(static_cast<unsigned char>(c[j]))) ++j;
    std::size_t end = j;
    // A quote left open takes the rest of the string, which matters because connect_params comes
    // here with strings libpq could not parse.
    if (j < c.size() && c[j] == '\'') {
      end = c.find('\'', j + 1);
      keep(c.substr(j + 1, end == std::string_view::npos ? end : end - j - 1));
    } else {
      while (end < c.size() && !std::isspace(static_cast<unsigned char>(c[end]))) ++end;
      keep(c.substr(j, end - j));
    }
  }
  return out;
}

}  // namespace

std::string hide_password(std::string message, std::string_view conninfo) {
  for (const std::string& written : written_passwords(conninfo)) {
    // A message may quote the password as the address has it or decoded, such as p%40w and p@w, so
    // both forms are looked for.
    for (const std::string& p : {written, text::percent_decode(written)}) {
      // The search goes on behind the three stars; otherwise a password of "*" would be found
      // again in its own replacement for ever.
      for (std::size_t i = message.find(p); i != std::string::npos; i = message.find(p, i + 3))
        message.replace(i, p.size(), "***");
    }
  }
  return message;
}

}  // namespace corvance::db
