#pragma once
// The settings page (general settings, loan-number start) and the first-run
// routes (set-up status, first admin, restore before anyone exists).
#include <functional>

#include "api/router.h"

namespace corvance::api::routers::settings {

const Router& router();

// The spot-price refresh that a saved GoldAPI key starts in the background:
// the fetcher's refresh unless replaced here (tests).
void set_spot_refresher(std::function<bool()> refresh);
// Starts one detached refresh and returns at once.
void _kick_spot_refresh();

}  // namespace corvance::api::routers::settings
