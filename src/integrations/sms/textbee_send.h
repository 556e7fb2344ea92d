#pragma once
// Sending one text through a textbee phone gateway.
#include <string>

#include "integrations/sms/send_result.h"

namespace corvance::textbee_client {

// POST {base_url}/api/v1/gateway/send-sms. Never throws for network or HTTP
// failures; a send result of textbee never carries a code.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds = 20);

}  // namespace corvance::textbee_client
