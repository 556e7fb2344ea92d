/*
 * Builds and searches the pieces of an HTTP exchange: header entries kept in order and matched
 * without regard to case, request parameters, and responses carrying text, an open file or a
 * stream. Headers::set and set_default both end in add, so its check for line breaks and NULs
 * covers them too. A file response shares a FileBody, which owns its descriptor and closes it on
 * destruction.
 */
#include "api/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "api/json.h"

namespace corvance::api {

// Sizes are compared first, so b[i] stays in range; the casts matter because tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first match wins when a name is repeated. The pointer leads into entries_, so don't keep it
// across a change to the headers.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// A header that is present but empty gives "", not the fallback.
std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::string(fallback);
}

namespace {

// CR or LF would end the header where it stands and start another the
// sender of the text chose; a NUL cuts it short in many a reader.
bool breaks_header(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

// Both checks come before the append, so a refused header leaves the list unchanged. An existing
// entry of the same name stays beside the new one.
void Headers::add(std::string name, std::string value) {
  if (breaks_header(name)) throw std::invalid_argument("a header's name can't hold CR, LF or NUL");
  if (breaks_header(value)) throw std::invalid_argument("the header " + name + " can't hold CR, LF or NUL");
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must precede add, or the new entry would be erased with the old ones, and must read name
  // before it is moved from.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::set_default(std::string name, std::string value) {
  if (!has(name)) add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::string content_disposition(std::string_view kind, std::string_view name) {
  std::string plain;
  bool non_ascii = false;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      non_ascii = true;
      // One "_" per character: skip UTF-8 continuation bytes.
      if ((c & 0xC0) != 0x80) plain += '_';
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      // A bare quote would end the quoted string early, and a backslash would escape what follows
      // it.
      plain += '_';
    } else {
      plain += static_cast<char>(c);
    }
  }
  std::string out = std::string(kind) + "; filename=\"" + plain + "\"";
  if (non_ascii) {
    out += "; filename*=UTF-8''";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
      // (strchr finds the terminator for a NUL: it is escaped like any other.)
      if (std::isalnum(c) || (c != 0 && std::strchr("!#$&+-.^_`|~", c))) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  }
  return out;
}

// The first value wins; a parameter given with no text is an empty string, distinct from nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  throw std::out_of_range("no path parameter " + std::string(name));
}

Response Response::error(int status, std::string_view detail) {
  Json body = Json::object();
  body["detail"] = std::string(detail);
  return json_response(body, status);
}

Response Response::text(int status, std::string body, std::string type) {
  Response r;
  r.status = status;
  r.set_content(std::move(body), std::move(type));
  return r;
}

Response Response::send_file(std::shared_ptr<const FileBody> file, std::string type) {
  Response r;
  r.headers.set("Content-Type", std::move(type));
  r.file = std::move(file);
  return r;
}

Response Response::send_stream(StreamBody stream, std::string type) {
  Response r;
  r.headers.set("Content-Type", std::move(type));
  r.stream = std::move(stream);
  return r;
}

std::shared_ptr<const FileBody> FileBody::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return adopt(fd);
}

// Takes ownership of fd even on failure, when it is closed here, so the caller must not close it
// again. The size is read once, now.
std::shared_ptr<const FileBody> FileBody::adopt(int fd, std::shared_ptr<void> keep) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const FileBody>(new FileBody(fd, static_cast<std::uint64_t>(st.st_size), std::move(keep)));
}

FileBody::~FileBody() { ::close(fd_); }

}  // namespace corvance::api
