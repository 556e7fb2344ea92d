#pragma once
// Client of the LeadsOnline pawn ticket web service (SOAP 1.1,
// document/literal, one HTTPS endpoint per environment), in three layers:
// the element builders write the XML fragments, each service operation puts
// the login element and its own elements into an inner body, and the
// transport wraps that in the envelope, posts it and reads the reply.
//
// Nothing here throws for a missing configuration or a failed exchange;
// results say what happened. The request carries the API password in its
// login element: it is never logged, and any echo of it in a reply is
// masked before the reply text or an error text leaves this module.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/time.h"
#include "integrations/pieced_body.h"

namespace corvance::soap_client {

// The longest answer to a submitted ticket read: a result record of a few
// hundred bytes.
inline constexpr std::size_t kMostSubmitReply = 1u << 20;
// The longest answer to any other call read: a login check, a day marked,
// an image taken (a result record of a few hundred bytes), or a do-not-buy
// check's matches (each a few hundred bytes: room for hundreds).
inline constexpr std::size_t kMostReply = 256u << 10;

using Json = nlohmann::ordered_json;

inline constexpr const char* LEADS_NS = "https://www.leadsonline.com/";

struct LeadsCreds {
  std::string store_id;
  std::string username;
  std::string password;
  std::string environment = "sandbox";  // "sandbox" or "production"
  std::string endpoint;
};

// The service address of an environment. LEADS_SANDBOX_URL and
// LEADS_PRODUCTION_URL override the published ones (tests use loopback fakes).
std::string endpoint_for(const std::string& environment);

struct CredOverrides {
  std::optional<std::string> store_id = std::nullopt;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> environment = std::nullopt;
};
// Given values win; missing or empty ones come from the saved settings and
// the saved password (each with its environment fallback).
LeadsCreds resolve_creds(const CredOverrides& given = {});
// Store id, user name and password all non-empty.
bool is_configured(const std::optional<LeadsCreds>& creds = std::nullopt);

// A text member of a result record; empty when missing or not text.
std::string result_text(const Json& result, const char* key);

// The service's own date form: MM/DD/YYYY.
std::string mm_dd_yyyy(Date d);

// ---- operations
//
// The four that answer with the service's Response structure return
//   {"ok", "error_code", "error_response", "raw", ["error"]}   a reply was read
//   {"ok": false, "error_code": null, "error_response": "", "raw", "error"}
//                                                            the exchange failed
//   {"ok": false, "skipped": true, "error", "raw": ""}        not configured
// Absent credentials are resolved from the saved settings.

Json check_login(const std::optional<LeadsCreds>& creds = std::nullopt, double timeout_seconds = 30);
// One complete `ticket` element, sent after the login element unchanged.
Json submit_transaction(std::string ticket_body_xml,
                        const std::optional<LeadsCreds>& creds = std::nullopt,
                        double timeout_seconds = 60);
// The same from a ticket in pieces (ticket_body), its scans read as they
// are sent.
Json submit_ticket(http::PiecedBody ticket, const std::optional<LeadsCreds>& creds = std::nullopt,
                   double timeout_seconds = 60);
// The day as MM/DD/YYYY, sent as given.
Json set_no_transaction_day(const std::string& transaction_date,
                            const std::optional<LeadsCreds>& creds = std::nullopt,
                            double timeout_seconds = 30);

// The Do-Not-Buy query. Only the non-empty values are sent. Returns
//   {"ok": true, "matches": [...], "raw"}       one object per DoNotBuyInfo
//   {"ok": false, "error", "matches": []}       the exchange failed
//   {"ok": false, "skipped": true, "error", "matches": []}   not configured
Json check_do_not_buy2(const std::optional<std::string>& id = std::nullopt,
                       const std::optional<std::string>& name = std::nullopt,
                       const std::optional<std::string>& birthdate = std::nullopt,
                       const std::optional<LeadsCreds>& creds = std::nullopt,
                       double timeout_seconds = 30);

// One image attached to a ticket apart from the ticket itself. item_index
// -1 is the customer, 0 upward an item of the ticket.
struct UploadImage {
  std::string ticket_type;
  std::string ticket_number;
  std::string ticket_datetime;
  std::string category;
  std::string image_type;
  std::string b64_data;
  long long item_index = -1;
};
Json upload_image(const UploadImage& image, const std::optional<LeadsCreds>& creds = std::nullopt,
                  double timeout_seconds = 60);

// ---- element builders: pure text, no white space between elements, never
// self-closing, every text value through esc.

// Escapes &, > and < for element text, and drops the control characters
// that XML 1.0 cannot carry (tab, line feed and carriage return stay).
std::string esc(const std::string& value);
std::string esc(const std::optional<std::string>& value);

// "Jewelry", "Firearm" or "Other" for an item category, in any case and
// with blanks around it.
std::string item_type_for_category(const std::optional<std::string>& category);

std::string login_xml(const LeadsCreds& creds);
std::string ticket_key_xml(const std::string& ticket_type, const std::string& ticket_number,
                           const std::string& ticket_datetime);
// b64_data is written verbatim.
std::string image_xml(const std::string& category, const std::string& image_type,
                      const std::string& b64_data);
// The same element with the base64 of what `bytes` reads, read as it is
// sent.
http::PiecedBody image_body(const std::string& category, const std::string& image_type,
                            http::PieceSource bytes);

// Name/value pairs; a pair whose value is absent or empty is left out, and
// a list with nothing left gives the empty text (no wrapper).
using PropertyValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::string _property_values_xml(const std::string& tag, const std::optional<PropertyValues>& props);

struct CustomerFields {
  std::string name{};
  std::string fname{};
  std::string lname{};
  std::string address1{};
  std::string address2{};
  std::string city{};
  std::string state{};
  std::string postal_code{};
  std::string phone{};
  std::string id_type{};
  std::string id_number{};
  std::string id_type2{};
  std::string id_number2{};
  std::string dob{};
  double weight = 0;
  double height = 0;
  std::string eye_color{};
  std::string hair_color{};
  std::string race{};
  std::string sex{};
  std::string remarks{};
  std::vector<std::string> images{};  // Image fragments
  std::optional<PropertyValues> extra{};
};
std::string customer_xml(const CustomerFields& f);
// The same element with `images` (Image elements) where f.images would go.
http::PiecedBody customer_body(const CustomerFields& f, http::PiecedBody images);

struct ItemFields {
  std::string make{};
  std::string model{};
  std::string serial_number{};
  std::string description{};
  Decimal amount{};
  std::string item_type = "Other";
  std::string item_status{};
  std::vector<std::string> images{};
  bool is_void = false;
  std::string employee{};
  std::optional<PropertyValues> extra{};
};
std::string item_xml(const ItemFields& f);

struct TicketFields {
  std::string key;                 // a ticket_key_xml fragment
  std::string customer;            // a customer_xml fragment
  std::vector<std::string> items;  // item_xml fragments
  std::string redeem_by_date{};
  bool is_void = false;
  std::optional<PropertyValues> extra{};
};
std::string ticket_xml(const TicketFields& f);
// The same element with `customer` in place of f.customer.
http::PiecedBody ticket_body(const TicketFields& f, http::PiecedBody customer);

}  // namespace corvance::soap_client
