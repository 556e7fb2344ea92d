/*
 * Sends one text as a form-encoded POST and turns the outcome into a SendResult. Missing
 * credentials or an empty number end as not attempted, before a request is built. After that, a
 * failed exchange or an HTTP status other than 200 and 201 becomes a failure with readable detail.
 */
#include "integrations/sms/twilio_send.h"

#include <nlohmann/json.hpp>

#include "db/repository/secrets_repo.h"
#include "integrations/http_client.h"
#include "integrations/sms/twilio_client.h"

namespace corvance::twilio_client {

namespace {

using Json = nlohmann::json;

// Works on bytes, so a two-byte UTF-8 character becomes two escapes. The plus of a number must be
// escaped, because form decoding reads a bare plus as a space: +1555 goes out as %2B1555.
std::string form_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up stay positive for isalnum and the shift gives an index from 0
  // to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds) {
  if (!is_configured())
    return sms::SendResult::not_attempted(
        "Twilio not configured (add credentials on the Integrations page).");
  if (to_number.empty()) return sms::SendResult::not_attempted("No phone number on file.");

  const std::string sid = secrets_repo::get_secret("twilio_account_sid");
  http::Request req;
  req.method = "POST";
  req.url = api_base() + "/Accounts/" + sid + "/Messages.json";
  req.basic_user = sid;
  req.basic_password = secrets_repo::get_secret("twilio_auth_token");
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "From=" + form_escape(secrets_repo::get_secret("twilio_from_number")) +
             "&To=" + form_escape(to_number) + "&Body=" + form_escape(body);
  req.timeout_seconds = timeout_seconds;
  http::Response res = http::send(req);
  if (!res.ok) return sms::SendResult::failed(res.error);

  // Parsing without exceptions: a body that isn't JSON gives a discarded value, which is_object()
  // rejects, so an error page falls through to the raw text below.
  Json reply = Json::parse(res.body, nullptr, false);
  if (res.status == 200 || res.status == 201) {
    if (reply.is_discarded())
      return sms::SendResult::failed("Twilio reply is not JSON: " + res.body);
    std::optional<std::string> message_sid;
    if (reply.is_object() && reply.contains("sid") && reply["sid"].is_string())
      message_sid = reply["sid"].get<std::string>();
    return sms::SendResult::accepted(message_sid);
  }

  std::string detail = res.body;
  std::optional<long long> code;
  if (reply.is_object()) {
    if (reply.contains("message") && !reply["message"].is_null())
      detail = reply["message"].is_string() ? reply["message"].get<std::string>()
                                            : reply["message"].dump();
    // A missing code reads as null. Only an integer code is passed on as a number; a text code
    // shows in the detail alone.
    const Json c = reply.value("code", Json());
    if (c.is_number_integer()) code = c.get<long long>();
    // Null, zero and empty text count as no code and add no prefix. With status 400, code 7 and
    // message "Bad", the result reads "HTTP 400: [7] Bad".
    bool present = !c.is_null() && !(c.is_number() && c.get<double>() == 0) &&
                   !(c.is_string() && c.get<std::string>().empty());
    if (present) detail = "[" + (c.is_string() ? c.get<std::string>() : c.dump()) + "] " + detail;
  }
  return sms::SendResult::failed("HTTP " + std::to_string(res.status) + ": " + detail, code);
}

}  // namespace corvance::twilio_client
