#pragma once
// Sending through whichever provider the sms_provider setting makes active.
#include <string>

#include "db/session.h"
#include "integrations/sms/send_result.h"

namespace corvance::gateway {

// The active provider's send_sms, its result handed back unchanged; `db` is
// used only to read the setting.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         db::Session* db = nullptr);

}  // namespace corvance::gateway
