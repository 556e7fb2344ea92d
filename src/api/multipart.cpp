#include "api/multipart.h"

#include <algorithm>
#include <cctype>

namespace corvance::api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` (lower case) in a header such as
// `form-data; name="file"; filename="a.jpg"`, quoted or not.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = header.find(';');
  while (i != npos) {
    ++i;
    std::size_t eq = i;
    while (eq < header.size() && header[eq] != '=' && header[eq] != ';') ++eq;
    const std::string key = lower(trim(header.substr(i, eq - i)));
    std::string value;
    if (eq < header.size() && header[eq] == '=') {
      std::size_t v = eq + 1;
      while (v < header.size() && header[v] == ' ') ++v;
      if (v < header.size() && header[v] == '"') {
        for (++v; v < header.size() && header[v] != '"'; ++v) {
          if (header[v] == '\\' && v + 1 < header.size()) ++v;
          value += header[v];
        }
        i = header.find(';', v);
      } else {
        i = header.find(';', v);
        value = std::string(trim(header.substr(v, i == npos ? npos : i - v)));
      }
    } else {
      i = eq < header.size() ? eq : npos;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FormPart> parse_form(const Request& req) {
  std::vector<FormPart> parts;
  const std::string type = req.headers.get("Content-Type");
  if (lower(trim(std::string_view(type).substr(0, type.find(';')))) != "multipart/form-data") return parts;
  auto boundary = header_param(type, "boundary");
  if (!boundary || boundary->empty()) return parts;
  const std::string delim = "--" + *boundary;
  std::string_view body = req.body;
  const std::string next_delim = "\r\n" + delim;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::size_t next = body.find(next_delim, head_end + 4);
    if (next == std::string_view::npos) break;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    std::optional<std::string> disposition;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string key = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (key == "content-disposition") disposition = value;
        else if (key == "content-type") part.content_type = value;
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    if (disposition) {
      part.name = header_param(*disposition, "name").value_or("");
      part.filename = header_param(*disposition, "filename");
      part.data = body.substr(head_end + 4, next - head_end - 4);
      parts.push_back(std::move(part));
    }
    pos = next + 2;
  }
  return parts;
}

FormPart FormPart::field(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.owned = std::make_shared<const std::string>(std::move(value));
  p.data = *p.owned;
  return p;
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

FormPart* find_part(std::vector<FormPart>& parts, std::string_view name) {
  for (auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> form_text(const std::vector<FormPart>& parts, std::string_view name) {
  const FormPart* p = find_part(parts, name);
  if (!p || p->data.empty()) return std::nullopt;
  return std::string(p->data);
}

}  // namespace corvance::api
