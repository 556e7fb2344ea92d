#pragma once
// One customer's dealings rolled up for the counter: lifetime spend, money
// paid out, loan payments, loan reliability, the open principal, and the
// newest transactions. Read only; the transaction log is the activity feed.
#include <nlohmann/json.hpp>
#include <optional>

#include "core/decimal.h"
#include "db/session.h"

namespace corvance::customer_profile_repo {

// The timeline holds at most this many of the newest transactions.
inline constexpr std::size_t TIMELINE_LIMIT = 100;

// A money amount as a JSON number to the cent (absent: 0.0).
nlohmann::ordered_json _f(const std::optional<Decimal>& value);

// {"customer_id", "metrics", "timeline"} for the id. The customer is not
// checked: an id without rows gives the empty roll-up. At most five queries.
nlohmann::ordered_json get_profile(long long customer_id, db::Session* db = nullptr);

}  // namespace corvance::customer_profile_repo
