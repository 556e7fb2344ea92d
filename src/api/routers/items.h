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
// The most one photo upload takes: many photos of up to 10 MB each (25 at
// their most, a phone's whole roll of an item at its usual sizes). Past 1
// MiB the body is kept on disk as it arrives, within one person's part of
// the spool's disk, and read one photo at a time: handled, it holds one
// photo and two copies of it (its row, and libpq's as it sends it), within
// one person's part of the bodies budget.
inline constexpr std::uint64_t MAX_PHOTO_UPLOAD_BYTES = 256ull << 20;

Router router();

}  // namespace corvance::api::routers::items
