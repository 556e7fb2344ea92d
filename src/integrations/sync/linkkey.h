#pragma once
// The link key: the one text a Hub owner hands a store to link it. "QX1-"
// followed by the b64 text of a compact, pure-ASCII JSON object with the
// Hub's addresses (u), the invite code (c), the Hub's X25519 key text (x),
// the pin of the Hub's CA (f) and the Hub's name (n).
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace corvance::sync::linkkey {

inline constexpr std::string_view PREFIX = "QX1-";

// A link key that can't be read; the message is for the user.
class LinkKeyError : public DomainError {
 public:
  using DomainError::DomainError;
};

struct Decoded {
  std::vector<std::string> urls;  // at least one
  std::string code;
  std::string hub_seal_key;
  std::string ca_sha256;  // may be empty
  std::string hub_name;   // may be empty
};

std::string encode(const std::vector<std::string>& urls, std::string_view code,
                   std::string_view hub_seal_key, std::string_view ca_sha256,
                   std::string_view hub_name = "");
// Throws LinkKeyError with one of three sentences for the user.
Decoded decode(std::string_view text);

}  // namespace corvance::sync::linkkey
