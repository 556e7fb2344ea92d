#pragma once
// Small pieces shared by the eBay clients and the Claude listing writer:
// code-point cuts, form encoding, multipart bodies and the one place where a
// transport failure or an unusable eBay answer becomes an exception.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "integrations/http_client.h"

namespace corvance::ebay_common {

using Json = nlohmann::ordered_json;

// The outside service could not be reached or its reply not read (no
// connection, time-out, TLS, a reply too large or cut short).
// Deliberately not a std::runtime_error: routes tell a service's own refusal
// (a runtime error with a sentence for the user) from a failed call.
class ServiceCallError : public std::exception {
 public:
  explicit ServiceCallError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// eBay answered, but with nothing the shop can use: a body that is not
// JSON (or nests too deep, or holds a number past range), a value out of
// range, a token endpoint that is down. The message is a full sentence
// naming eBay.
class ReplyError : public ServiceCallError {
 public:
  using ServiceCallError::ServiceCallError;
};

// Sends the request; throws ServiceCallError, with a sentence naming
// `service`, when no whole reply came back.
http::Response send(const http::Request& req, std::string_view service = "eBay");

// What to tell the user of a failed call to eBay: a ReplyError's own
// sentence, else the transport's sentence (which names the service).
std::string failure_text(const ServiceCallError& e);

using unicode::cut;

// Form encoding: spaces become "+", everything but letters, digits and
// "_.-~" becomes %XX (upper-case hex) per byte.
std::string form_encode(std::string_view s);
// `value` as one segment of a URL's path: every byte but ASCII letters,
// digits and "-._~" as %XX, so that an id from eBay can't add a segment, a
// query or a fragment to the next request. A value of dots only (empty
// included) would still move up the path: a ReplyError naming `what`.
std::string path_segment(std::string_view value, std::string_view what);
// name=value pairs, form-encoded and joined with "&".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// One part of a multipart/form-data body.
struct FilePart {
  std::string name;
  std::string filename;      // empty: no file name
  std::string content_type;  // empty: none
  std::string data;
};
// The body and its Content-Type header value.
std::pair<std::string, std::string> multipart(const std::vector<FilePart>& parts);
// Appends a part's data to the body; false when there is none to give.
using WriteData = std::function<bool(std::string& body)>;
// The same, with `last` after `parts`, its data (of `last_bytes`, its own
// `data` unused) appended by `write` straight into the body, which is
// sized for it first. None when `write` gives false.
std::optional<std::pair<std::string, std::string>> multipart(const std::vector<FilePart>& parts,
                                                             const FilePart& last, std::uint64_t last_bytes,
                                                             const WriteData& write);

// A success reply's body as eBay's JSON; null or empty counts as {}.
// Throws ReplyError for a body that is not JSON, nests too deep or holds a
// number past a double's range.
Json parse_body(const std::string& body);

// A member as text: strings as they are, numbers in their JSON form, absent
// or null as "".
std::string text_of(const Json& obj, const char* key);

}  // namespace corvance::ebay_common
