#pragma once
// The leaf category of eBay's US tree that best fits a listing title, from
// the Taxonomy API with the keyset's application token.
#include <cstddef>
#include <optional>
#include <string>

#include "db/session.h"

namespace corvance::ebay_taxonomy {

// The longest answer read: a handful of suggested categories, each with its
// ancestors.
inline constexpr std::size_t kMostReplyBytes = 256u << 10;

inline constexpr const char* US_TREE_ID = "0";

// The first suggested category id, or absent on any expected failure
// (empty query, no token, no reply, a refusal, an unusable answer, no
// suggestion).
std::optional<std::string> suggest_category_id(const std::optional<std::string>& query,
                                               db::Session* db = nullptr);

}  // namespace corvance::ebay_taxonomy
