#pragma once
// Texting over HTTP, mounted at /api/sms: whether texting is set up and
// switched on (any employee), the month's usage and the message log, a
// reminder for one loan, the reminder pass and the delivery-status poll on
// demand (managers), and the two SMS settings (admins).
#include "api/json.h"
#include "api/router.h"
#include "db/repository/sms_repo.h"

namespace corvance::api::routers::sms {

// Building the routes also connects the SMS repository to the provider
// gateway, so every router of the app that texts can send.
Router router();

// The answer of a route that sends one text: the logged message, or, when
// nothing was logged, its status ("error" or "skipped") with the reason;
// and its description (one of the two shapes).
Json sms_result_json(const sms_repo::SmsResult& result);
AnswerDoc sms_result_answer();

}  // namespace corvance::api::routers::sms
