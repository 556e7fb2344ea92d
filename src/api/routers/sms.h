#pragma once
// Texting over HTTP, mounted at /api/sms: whether texting is set up and
// switched on (any employee), the month's usage and the message log, a
// reminder for one loan, the reminder pass and the delivery-status poll on
// demand (managers), and the two SMS settings (admins).
#include "api/router.h"

namespace corvance::api::routers::sms {

// Building the routes also connects the SMS repository to the provider
// gateway, so every router of the app that texts can send.
Router router();

}  // namespace corvance::api::routers::sms
