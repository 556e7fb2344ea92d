#include "integrations/sync/linkkey.h"

#include <nlohmann/json.hpp>

#include "core/json_nesting.h"
#include "core/unicode.h"
#include "integrations/sync/signing.h"
#include "integrations/sync/wire.h"

namespace corvance::sync::linkkey {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kWrongPrefix = "That isn't a Corvance link key (it should start with QX1-).";
constexpr const char* kDamaged = "That link key is damaged. Copy it again from the Hub.";
constexpr const char* kNoAddress = "That link key has no Hub address in it.";

// The Hub writes texts; any other value is read as its JSON text.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string optional_text(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !wire::truthy(&*it)) return "";
  return as_text(*it);
}

}  // namespace

std::string encode(const std::vector<std::string>& urls, std::string_view code,
                   std::string_view hub_seal_key, std::string_view ca_sha256, std::string_view hub_name) {
  Json obj{{"u", urls},
           {"c", std::string(code)},
           {"x", std::string(hub_seal_key)},
           {"f", std::string(ca_sha256)},
           {"n", std::string(hub_name)}};
  return std::string(PREFIX) + signing::b64(obj.dump(-1, ' ', true));
}

Decoded decode(std::string_view text) {
  std::u32string kept;
  for (char32_t c : unicode::decode_utf8(text))
    if (!unicode::is_space(c)) kept.push_back(c);
  const std::string clean = unicode::encode_utf8(kept);
  if (clean.compare(0, PREFIX.size(), PREFIX) != 0) throw LinkKeyError(kWrongPrefix);

  Decoded out;
  try {
    const std::string json = signing::unb64(std::string_view(clean).substr(PREFIX.size()));
    // A deeply nested paste is refused before parsing: reading it back out
    // would recurse once per level.
    if (nesting_past(json, kMaxJsonDepth)) throw std::invalid_argument("nested too deep");
    const Json obj = Json::parse(json);
    if (!obj.is_object() || !obj.contains("u") || !obj.contains("c") || !obj.contains("x"))
      throw std::invalid_argument("missing members");
    // Only an array of addresses is a link key's form; a text or an object
    // in its place is a damaged key.
    const Json& u = obj["u"];
    if (!u.is_array()) throw std::invalid_argument("u is not a list");
    for (const auto& entry : u)
      if (wire::truthy(&entry)) out.urls.push_back(as_text(entry));
    out.code = as_text(obj["c"]);
    out.hub_seal_key = as_text(obj["x"]);
    out.ca_sha256 = optional_text(obj, "f");
    out.hub_name = optional_text(obj, "n");
  } catch (const std::exception&) {
    throw LinkKeyError(kDamaged);
  }
  if (out.urls.empty()) throw LinkKeyError(kNoAddress);
  return out;
}

}  // namespace corvance::sync::linkkey
