/*
 * Reads the sms_provider setting on each call and sends through textbee when it names that, and
 * through Twilio for every other value.
 */
#include "integrations/sms/gateway_send.h"

#include "integrations/sms/gateway.h"
#include "integrations/sms/textbee_send.h"
#include "integrations/sms/twilio_send.h"

namespace corvance::gateway {

sms::SendResult send_sms(const std::string& to_number, const std::string& body, db::Session* db) {
  if (active_provider_name(db) == "textbee") return textbee_client::send_sms(to_number, body);
  return twilio_client::send_sms(to_number, body);
}

}  // namespace corvance::gateway
