#include "integrations/ebay/common.h"

#include <random>

#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"

namespace corvance::ebay_common {

http::Response send(const http::Request& req, std::string_view service) {
  http::Response res = http::send(req);
  if (!res.ok) throw ServiceCallError(http::failure_sentence(service, res));
  return res;
}

std::string failure_text(const ServiceCallError& e) {
  if (dynamic_cast<const ReplyError*>(&e)) return e.what();
  // The transport's sentence already names the service.
  return std::string(e.what()) + ".";
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::string path_segment(std::string_view value, std::string_view what) {
  // "%2E%2E" may be read as ".." again by whatever normalises the path.
  if (value.find_first_not_of('.') == std::string_view::npos)
    throw ReplyError("eBay's answer could not be used: its " + std::string(what) + " is empty or only dots.");
  return text::percent_encode(value);
}

namespace {

std::string new_boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return "----corvance" + std::to_string(rng());
}

// A part's delimiter and headers, up to the blank line before its data.
std::string part_head(const std::string& boundary, const FilePart& p) {
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (!p.filename.empty()) head += "; filename=\"" + p.filename + "\"";
  head += "\r\n";
  if (!p.content_type.empty()) head += "Content-Type: " + p.content_type + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

std::pair<std::string, std::string> multipart(const std::vector<FilePart>& parts) {
  const std::string boundary = new_boundary();
  std::string body;
  for (const auto& p : parts) {
    body += part_head(boundary, p);
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::optional<std::pair<std::string, std::string>> multipart(const std::vector<FilePart>& parts,
                                                             const FilePart& last, std::uint64_t last_bytes,
                                                             const WriteData& write) {
  const std::string boundary = new_boundary();
  std::string heads;
  for (const auto& p : parts) {
    heads += part_head(boundary, p);
    heads += p.data;
    heads += "\r\n";
  }
  heads += part_head(boundary, last);
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::string body;
  // Room for all of it at once: the data is never held twice while the
  // body grows.
  body.reserve(heads.size() + last_bytes + tail.size());
  body += heads;
  if (!write(body)) return std::nullopt;
  body += tail;
  return std::pair{std::move(body), "multipart/form-data; boundary=" + boundary};
}

Json parse_body(const std::string& body) {
  if (body.empty()) return Json::object();
  Json j;
  // The parser's own words quote the text it choked on, which may be
  // anything eBay sent: the reason is told in a few words instead.
  try {
    j = parse_json_text(body);
  } catch (const JsonTooDeep&) {
    throw ReplyError("eBay's answer could not be read: its JSON nests too deep.");
  } catch (const nlohmann::json::out_of_range&) {
    throw ReplyError("eBay's answer could not be read: it holds a number out of range.");
  } catch (const std::exception&) {
    throw ReplyError("eBay's answer could not be read: it is not JSON.");
  }
  if (j.is_null()) return Json::object();
  return j;
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace corvance::ebay_common
