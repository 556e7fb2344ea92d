#pragma once
// The integrations page: status and update of the shop's own accounts with
// outside services (Anthropic, Twilio, textbee, LeadsOnline), and their
// live connection tests. Admins only.
#include "api/router.h"

namespace corvance::api::routers::integrations {

const Router& router();

}  // namespace corvance::api::routers::integrations
