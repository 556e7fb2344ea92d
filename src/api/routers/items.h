#pragma once
// The inventory under /api/items: listing and look-up in the one item JSON
// form, intake and editing (with the cost rule), photos kept in the
// database, and the police hold with its three outcomes.
#include <array>
#include <cstddef>
#include <string_view>

#include "api/router.h"

namespace corvance::api::routers::items {

// Length of a new police hold when the request gives no positive number of days.
inline constexpr int POLICE_HOLD_DAYS = 90;
// Days after a police hold's expiry before title vests in the shop (the
// court-extension window): only then may the hold be cleared.
inline constexpr int POLICE_VESTING_GRACE_DAYS = 10;

inline constexpr std::array<std::string_view, 3> ALLOWED_IMAGE_TYPES = {"image/jpeg", "image/png",
                                                                         "image/webp"};
inline constexpr std::size_t MAX_IMAGE_BYTES = 10 * 1024 * 1024;
// The most one photo upload takes: two photos at their most, or a handful
// of a phone's. With a copy of its largest photo twice over while handled,
// it fits within one person's part of the bodies budget.
inline constexpr std::uint64_t MAX_PHOTO_UPLOAD_BYTES = 2 * MAX_IMAGE_BYTES + (64u << 10);

Router router();

}  // namespace corvance::api::routers::items
