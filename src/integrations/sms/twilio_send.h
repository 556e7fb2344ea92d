#pragma once
// Sending one text through Twilio's Messages resource.
#include <string>

#include "integrations/sms/send_result.h"

namespace corvance::twilio_client {

// POST {api_base}/Accounts/{sid}/Messages.json with From, To and Body.
// Never throws for network or HTTP failures.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds = 15);

}  // namespace corvance::twilio_client
