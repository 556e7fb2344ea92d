/*
 * Serves the customer routes: lists, search, profile, create and edit, bans, ID barcode scans and
 * text consent. A handler reads its path, query or body through Input, whose finish() comes before
 * the values are used, then calls the repositories and turns the row into JSON through
 * CustomerOut. Handlers that change a customer or read a barcode write an audit row after the work
 * has succeeded, except for plain JSON creation, which writes none here. The *Out structs describe
 * answers and the parse() structs describe bodies, while the two upload routes read their forms by
 * hand. The handlers share no mutable state; router() at the end ties them to their paths.
 */
#include "api/routers/customers.h"

#include <array>
#include <chrono>
#include <limits>

#include "api/answer_values.h"
#include "api/app.h"
#include "api/auth.h"
#include "api/heavy_answers.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/multipart.h"
#include "api/routers/sms.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/repository/customer_profile_repo.h"
#include "db/repository/customer_repo.h"
#include "db/repository/document_repo.h"
#include "db/repository/employee_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/sms_repo.h"
#include "integrations/id_scan/aamva.h"
#include "integrations/id_scan/pdf417_decode.h"
#include "integrations/id_scan/picture_header.h"
#include "integrations/security/key_escrow.h"

namespace corvance::api::routers::customers {

namespace {

using db::Customer;
using db::IDType;

// The types both upload routes accept. They are compared as whole strings, so "image/jpg" is
// refused although "image/jpeg" passes.
constexpr std::array<std::string_view, 3> ALLOWED_IMAGE_TYPES = {"image/jpeg", "image/png",
                                                                  "image/webp"};
// 10,485,760 bytes. Both upload handlers refuse a larger file, and router() builds the routes'
// body limits from the same constant. The error texts spell out "10 MB", so they have to be
// changed along with it.
constexpr std::size_t MAX_IMAGE_BYTES = 10 * 1024 * 1024;

// The form reader's limits.
constexpr std::size_t kMaxFormFields = 1000;
// Counted apart from the plain fields, so a form may hold 1000 of each. The messages in read_form
// repeat these numbers as text and don't follow the constants.
constexpr std::size_t kMaxFormFiles = 1000;
// 1,048,576 bytes, the 1024KB of the message in read_form. It applies to parts without a file
// name; named files have their own limit in the handlers.
constexpr std::size_t kMaxFieldBytes = 1024 * 1024;
// How long a barcode picture waits for a turn at the decoder before the
// scan is answered busy: as long as a decode ahead of it may run, so that a
// slow machine's two large pictures are both read. At most kDecodeSlots wait
// so, each holding its body.
constexpr std::chrono::milliseconds kDecodeWait = pdf417_decode::kDecodeTime;

// Used only to undo a creation whose ID image could not be stored; it is not a general way to
// delete a customer with history.
constexpr std::string_view kDeleteCustomer = "DELETE FROM customers WHERE id = $1";

bool allowed_image_type(std::string_view type) {
  for (auto t : ALLOWED_IMAGE_TYPES)
    if (t == type) return true;
  return false;
}


// ---- the customer JSON

// Every customer answer, alone or in a list.
struct CustomerOut {
  // A new member needs three edits to reach the client: the member, its line in fields(), and its
  // assignment in customer_out.
  static constexpr std::string_view model_name = "Customer";
  long long id = 0;
  std::string first_name, last_name;
  std::optional<std::string> phone, address, city, state, zip_code, date_of_birth, id_type,
      id_number, id_state;
  // Keeps three states, as the row does: null is passed on as null and not turned into false.
  std::optional<bool> is_banned;
  bool is_system = false, is_vip = false;
  std::optional<std::string> email, notes, created_at;
  bool sms_opt_out = false;
  std::optional<std::string> sms_consent_at, sms_consent_method;
  std::optional<long long> sms_consent_by_id;
  // Worked out by sms_repo::block_reason when the answer is built, not copied from a member of the
  // row, so it reflects the row handed to customer_out.
  std::optional<std::string> sms_blocked;
  static constexpr auto fields() {
    using M = CustomerOut;
    return std::tuple{field("id", &M::id),
                      field("first_name", &M::first_name),
                      field("last_name", &M::last_name),
                      field("phone", &M::phone),
                      field("address", &M::address),
                      field("city", &M::city),
                      field("state", &M::state),
                      field("zip_code", &M::zip_code),
                      field("date_of_birth", &M::date_of_birth, {.description = "YYYY-MM-DD"}),
                      field("id_type", &M::id_type),
                      field("id_number", &M::id_number),
                      field("id_state", &M::id_state),
                      field("is_banned", &M::is_banned),
                      field("is_system", &M::is_system),
                      field("is_vip", &M::is_vip),
                      field("email", &M::email),
                      field("notes", &M::notes),
                      field("created_at", &M::created_at),
                      field("sms_opt_out", &M::sms_opt_out),
                      field("sms_consent_at", &M::sms_consent_at),
                      field("sms_consent_method", &M::sms_consent_method),
                      field("sms_consent_by_id", &M::sms_consent_by_id),
                      field("sms_blocked", &M::sms_blocked,
                            {.description = "why texts can't be sent, if they can't"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The one place where a row becomes an answer. The single-customer routes, the lists, the profile
// and the consent answer all pass through it, so a change here shows in each of them.
CustomerOut customer_out(const Customer& c) {
  CustomerOut o;
  o.id = c.id;
  o.first_name = c.first_name;
  o.last_name = c.last_name;
  o.phone = c.phone;
  o.address = c.address;
  o.city = c.city;
  o.state = c.state;
  o.zip_code = c.zip_code;
  // Sent as a date without a time. The value was stored as midnight by _parse_dob and is cut back
  // in UTC, so the day typed in is the day that comes back; a local-time conversion could shift it
  // by one.
  if (c.date_of_birth) o.date_of_birth = to_iso(utc_date(*c.date_of_birth));
  if (c.id_type) o.id_type = std::string(to_string(*c.id_type));
  o.id_number = c.id_number;
  o.id_state = c.id_state;
  o.is_banned = c.is_banned;
  o.is_system = c.is_system;
  o.is_vip = c.is_vip;
  o.email = c.email;
  o.notes = c.notes;
  o.created_at = iso_or_null(c.created_at);
  o.sms_opt_out = c.sms_opt_out;
  o.sms_consent_at = iso_or_null(c.sms_consent_at);
  o.sms_consent_method = c.sms_consent_method;
  o.sms_consent_by_id = c.sms_consent_by_id;
  o.sms_blocked = sms_repo::block_reason(&c);
  return o;
}

// Also handed to array_answer as the row writer, which is why it takes one customer and returns a
// complete JSON value.
Json _serialize(const Customer& c) { return to_json(customer_out(c)); }

// ---- the other answers

struct IdPolicyOut {
  static constexpr std::string_view model_name = "IdPolicy";
  bool id_image_required = false;
  static constexpr auto fields() {
    return std::tuple{field("id_image_required", &IdPolicyOut::id_image_required)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The two has_ flags are independent: one comes from the customer row, the other from the stored
// documents. A customer can have a typed ID number and no picture, or the reverse, and the policy
// flag tells the page whether the picture matters.
struct IdStatusOut {
  static constexpr std::string_view model_name = "CustomerIdStatus";
  bool has_id_fields = false, has_id_image = false, id_image_required = false;
  static constexpr auto fields() {
    using M = IdStatusOut;
    return std::tuple{field("has_id_fields", &M::has_id_fields),
                      field("has_id_image", &M::has_id_image),
                      field("id_image_required", &M::id_image_required)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The same names as customer_profile_repo::Metrics, with the times turned into strings.
// get_customer_profile copies them one by one, so a metric added to the repository stays out of
// the answer until it is added here and there.
struct ProfileMetricsOut {
  static constexpr std::string_view model_name = "CustomerProfileMetrics";
  Decimal total_spent{}, total_paid_out{}, total_loan_payments{};
  long long loans_total = 0, loans_active = 0, loans_redeemed = 0, loans_forfeited = 0;
  // Null and 0 mean different things: null says no loan has closed yet, 0 says loans have closed
  // but none in this way. Turning null into 0 would show a new customer as one who never redeems.
  std::optional<double> redemption_rate{}, default_rate{};
  Decimal avg_loan_size{}, open_loan_balance{};
  long long layaways_total = 0, transactions_total = 0;
  std::optional<std::string> first_seen{}, last_seen{};
  static constexpr auto fields() {
    using M = ProfileMetricsOut;
    return std::tuple{
        field("total_spent", &M::total_spent, {.description = "sales less refunds"}),
        field("total_paid_out", &M::total_paid_out, {.description = "what the shop paid for buys"}),
        field("total_loan_payments", &M::total_loan_payments),
        field("loans_total", &M::loans_total),
        field("loans_active", &M::loans_active),
        field("loans_redeemed", &M::loans_redeemed),
        field("loans_forfeited", &M::loans_forfeited),
        field("redemption_rate", &M::redemption_rate,
              {.description = "share of closed loans redeemed; null while none closed"}),
        field("default_rate", &M::default_rate,
              {.description = "share of closed loans forfeited; null while none closed"}),
        field("avg_loan_size", &M::avg_loan_size),
        field("open_loan_balance", &M::open_loan_balance),
        field("layaways_total", &M::layaways_total),
        field("transactions_total", &M::transactions_total),
        field("first_seen", &M::first_seen),
        field("last_seen", &M::last_seen)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Type and tender are kept as enums here, unlike the ID type in CustomerOut, which customer_out
// turns into a string itself.
struct TimelineEntryOut {
  static constexpr std::string_view model_name = "CustomerTimelineEntry";
  long long id = 0;
  std::optional<std::string> date{};
  db::TransactionType type{};
  Decimal amount{};
  db::TenderType tender{};
  long long item_id = 0;
  std::optional<std::string> item_description{}, notes{};
  bool refundable = false, refunded = false;
  static constexpr auto fields() {
    using M = TimelineEntryOut;
    return std::tuple{field("id", &M::id),
                      field("date", &M::date),
                      field("type", &M::type),
                      field("amount", &M::amount),
                      field("tender", &M::tender),
                      field("item_id", &M::item_id),
                      field("item_description", &M::item_description),
                      field("notes", &M::notes),
                      field("refundable", &M::refundable),
                      field("refunded", &M::refunded)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The customer is sent in full beside the metrics, so the profile page needs no second request for
// the name and ID details.
struct ProfileOut {
  static constexpr std::string_view model_name = "CustomerProfile";
  long long customer_id = 0;
  ProfileMetricsOut metrics{};
  std::vector<TimelineEntryOut> timeline{};
  CustomerOut customer{};
  static constexpr auto fields() {
    using M = ProfileOut;
    return std::tuple{
        field("customer_id", &M::customer_id), field("metrics", &M::metrics),
        field("timeline", &M::timeline, {.description = "the newest transactions, newest first"}),
        field("customer", &M::customer)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A licence barcode read for the new-customer form.
struct BarcodeScanOut {
  static constexpr std::string_view model_name = "BarcodeScan";
  std::string source{};
  // Sent as "fields" but named fields_read, because the static fields() that describes the model
  // already takes that name in the struct.
  Json fields_read = Json::object();
  static constexpr auto fields() {
    using M = BarcodeScanOut;
    return std::tuple{
        field("source", &M::source, {.description = "barcode or barcode_image"}),
        field("fields", &M::fields_read,
              {.description = "the customer fields read from the barcode, by name; only "
                              "those found"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct BarcodeStatusOut {
  static constexpr std::string_view model_name = "BarcodeScanStatus";
  bool image_decode = false;
  static constexpr auto fields() {
    return std::tuple{field("image_decode", &BarcodeStatusOut::image_decode)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The wording to read out and the recorded state travel together. An employee's name is sent
// instead of the ID, and it is null when no employee is recorded or the recorded one isn't found.
struct SmsConsentOut {
  static constexpr std::string_view model_name = "SmsConsentState";
  std::string script{};
  bool consented = false, opted_out = false;
  std::optional<std::string> consent_at{}, consent_method{}, consent_by{}, blocked{};
  static constexpr auto fields() {
    using M = SmsConsentOut;
    return std::tuple{
        field("script", &M::script, {.description = "what to read to the customer"}),
        field("consented", &M::consented),
        field("opted_out", &M::opted_out),
        field("consent_at", &M::consent_at),
        field("consent_method", &M::consent_method),
        field("consent_by", &M::consent_by, {.description = "the employee's name"}),
        field("blocked", &M::blocked, {.description = "why texts can't be sent, if they can't"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SmsConsentSetOut {
  // consent_recorded_schema finds the filed schema under this name, so it is looked up by the
  // constant and not by a repeated string.
  static constexpr std::string_view model_name = "SmsConsentRecorded";
  CustomerOut customer{};
  // Plain Json, because its shape belongs to the SMS router. The struct alone can't describe it,
  // so the route uses consent_recorded_schema in place of the usual answer<>().
  Json confirmation = nullptr;
  static constexpr auto fields() {
    using M = SmsConsentSetOut;
    return std::tuple{
        field("customer", &M::customer),
        field("confirmation", &M::confirmation,
              {.description = "the confirmation text's outcome (the logged message, or "
                              "its status and reason); null when consent was withdrawn"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The confirmation is what a route that sends one text answers (the SMS
// router's), or null.
Json consent_recorded_schema(Json& components) {
  // Files the struct's schema in components and gives back the reference. The lines below then
  // change the filed schema in place, so the returned reference leads to the changed version.
  Json ref = model_schema<SmsConsentSetOut>(components);
  Json& member = components[std::string(SmsConsentSetOut::model_name)]["properties"]["confirmation"];
  Json one = sms::sms_result_answer().schema(components);
  // Withdrawing consent sends no text and answers null here, so the schema has to allow null
  // beside the SMS result.
  one = model_detail::nullable(std::move(one));
  // The replacement schema knows nothing of this member's own description. It is copied across
  // before the old member is overwritten, or it would be lost.
  one["description"] = member["description"];
  member = std::move(one);
  return ref;
}

// Returns a copy of the row as it was at this read. A handler that changes the customer afterwards
// must answer from the update's result or read again, as set_sms_consent does.
Customer found_or_404(long long customer_id) {
  auto c = customer_repo::get_customer_by_id(customer_id);
  if (!c) throw NotFound("Customer not found");
  return *c;
}

// Fixes the entity type to "customer". The entity ID is empty for barcode scans, which happen
// before a customer exists, and the employee ID is empty when an edit or an ID-image creation
// comes without a signed-in employee.
void audit(const Request& req, std::optional<long long> employee_id, std::string action,
           std::optional<long long> entity_id, std::string detail) {
  auth::record_audit(req, std::move(action), employee_id, "customer", entity_id, std::move(detail));
}

// ---- field parsers

// YYYY-MM-DD (month and day of one or two digits), a real calendar date;
// midnight of that day. Empty: none.
std::optional<Timestamp> _parse_dob(const std::optional<std::string>& dob_str) {
  if (!dob_str || dob_str->empty()) return std::nullopt;
  const std::string& s = *dob_str;
  // True when the half-open range [from, to) is not empty and holds ASCII digits only. Signs and
  // spaces fail, so the std::stoi calls further down get one to four digits and can neither throw
  // nor overflow.
  auto digits = [&](std::size_t from, std::size_t to) {
    if (to <= from) return false;
    for (std::size_t i = from; i < to; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The dashes decide where the parts lie. For "2024-2-9" d1 is 4 and d2 is 6, so mlen is 6 - 4 -
  // 1 = 1 and dlen is 8 - 6 - 1 = 1, giving 9 February 2024.
  const std::size_t d1 = s.find('-');
  const std::size_t d2 = d1 == std::string::npos ? d1 : s.find('-', d1 + 1);
  // Requiring the first dash at index 4 also proves that the string has at least four characters,
  // so digits(0, 4) can't read past its end.
  if (d1 != 4 || d2 == std::string::npos || !digits(0, 4)) throw DomainError("Invalid date format");
  const std::size_t mlen = d2 - d1 - 1, dlen = s.size() - d2 - 1;
  // The day runs to the end of the string, so trailing text is refused: "2024-02-09T00:00" gives a
  // dlen of 8. A third dash ends up in the day part and fails the digit test.
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2 || !digits(d1 + 1, d2) ||
      !digits(d2 + 1, s.size()))
    throw DomainError("Invalid date format");
  const int y = std::stoi(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(s.substr(d1 + 1, mlen)));
  const unsigned d = static_cast<unsigned>(std::stoi(s.substr(d2 + 1)));
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                         std::chrono::day(d)};
  // ok() refuses days the calendar doesn't have, such as 2023-02-29. Year 0 passes ok() in
  // std::chrono, so "0000-01-01" needs the separate test.
  if (y < 1 || !date.ok()) throw DomainError("Invalid date format");
  return Timestamp(std::chrono::sys_days(date));
}

// The exact name of an ID type. Empty: none.
std::optional<IDType> _parse_id_type(const std::optional<std::string>& id_type_str) {
  // An empty choice in a form means no ID type and is not an error; any other text must match an
  // enum name or the request is refused.
  if (!id_type_str || id_type_str->empty()) return std::nullopt;
  auto t = enum_from_string<IDType>(*id_type_str);
  if (!t) throw DomainError("Invalid ID type: " + *id_type_str);
  return t;
}

// ---- request models

// The column widths of the customers table, so an over-long value is a 422
// rather than a database error.
constexpr std::pair<std::string_view, std::size_t> kMaxLengths[] = {
    {"first_name", 100}, {"last_name", 100}, {"city", 100},   {"id_number", 100},
    {"address", 255},    {"email", 255},     {"phone", 20},   {"zip_code", 10},
    {"state", 2},        {"id_state", 2}};

// Usable at compile time, so fields() below can take its limits from the table. A name that isn't
// in the table gets the largest size_t, meaning no limit: notes and date_of_birth rely on that,
// and a misspelled name would quietly lose its limit.
constexpr std::size_t width(std::string_view name) {
  for (const auto& [field, max] : kMaxLengths)
    if (field == name) return max;
  return std::numeric_limits<std::size_t>::max();
}

// The form route's counterpart to the max_length rules of the JSON models. Both draw on width(),
// so the two ways of creating a customer accept the same lengths. A missing value is not checked.
void check_width(Input& in, std::string_view name, const std::optional<std::string>& value) {
  if (value) in.check_length(name, *value, 0, width(name));
}

// Nullable fields: missing takes the default shown, null stays null.
struct CustomerCreate {
  static constexpr std::string_view model_name = "CustomerCreate";
  std::string first_name, last_name;
  std::optional<std::string> phone, address, city, state = "MI", zip_code, date_of_birth,
      id_type = "drivers_license", id_number, id_state = "MI", notes;

  static constexpr auto fields() {
    using M = CustomerCreate;
    return std::tuple{
        field("first_name", &M::first_name, max_length(width("first_name"), true)),
        field("last_name", &M::last_name, max_length(width("last_name"), true)),
        field("phone", &M::phone, max_length(width("phone"))),
        field("address", &M::address, max_length(width("address"))),
        field("city", &M::city, max_length(width("city"))),
        field("state", &M::state, max_length(width("state"))),
        field("zip_code", &M::zip_code, max_length(width("zip_code"))),
        field("date_of_birth", &M::date_of_birth, {.description = "YYYY-MM-DD"}),
        field("id_type", &M::id_type, {.values = EnumInfo<db::IDType>::names}),
        field("id_number", &M::id_number, max_length(width("id_number"))),
        field("id_state", &M::id_state, max_length(width("id_state"))),
        field("notes", &M::notes)};
  }
  static CustomerCreate parse(Input& in) { return parse_model<CustomerCreate>(in); }
};

// Every field optional; null or missing leaves the stored value.
struct CustomerUpdate {
  static constexpr std::string_view model_name = "CustomerUpdate";
  // No defaults here, unlike CustomerCreate: a default state or ID type would overwrite the stored
  // one on every edit that leaves it out.
  std::optional<std::string> first_name, last_name, date_of_birth, id_type, id_number, id_state,
      notes;
  std::optional<bool> is_vip;
  std::optional<std::string> phone, email, address, city, state, zip_code;
  std::optional<bool> sms_opt_out;

  static constexpr auto fields() {
    using M = CustomerUpdate;
    return std::tuple{field("first_name", &M::first_name, max_length(width("first_name"))),
                      field("last_name", &M::last_name, max_length(width("last_name"))),
                      field("date_of_birth", &M::date_of_birth, {.description = "YYYY-MM-DD"}),
                      field("id_type", &M::id_type, {.values = EnumInfo<db::IDType>::names}),
                      field("id_number", &M::id_number, max_length(width("id_number"))),
                      field("id_state", &M::id_state, max_length(width("id_state"))),
                      field("notes", &M::notes),
                      field("is_vip", &M::is_vip),
                      field("phone", &M::phone, max_length(width("phone"))),
                      field("email", &M::email, max_length(width("email"))),
                      field("address", &M::address, max_length(width("address"))),
                      field("city", &M::city, max_length(width("city"))),
                      field("state", &M::state, max_length(width("state"))),
                      field("zip_code", &M::zip_code, max_length(width("zip_code"))),
                      field("sms_opt_out", &M::sms_opt_out)};
  }
  static CustomerUpdate parse(Input& in) { return parse_model<CustomerUpdate>(in); }

  // The fields sent with a value, in declaration order.
  std::vector<std::pair<std::string, customer_repo::Value>> values() const {
    // The JSON names double as column names, since update_customer passes them on as the columns
    // to change. Renaming a field in fields() therefore changes the database column it writes to.
    std::vector<std::pair<std::string, customer_repo::Value>> out;
    for_each_field(*this, [&](std::string_view name, const auto& v) {
      // Tests whether the optional holds something, not what it holds. A sent false for is_vip or
      // an empty string for notes is included and written; only null and missing are left out.
      if (v) out.emplace_back(std::string(name), *v);
    });
    return out;
  }
};

struct ScanBarcode {
  static constexpr std::string_view model_name = "ScanBarcode";
  std::string raw;
  static constexpr auto fields() {
    // The length limit is the parser's own, so an over-long scan is refused before aamva sees it.
    return std::tuple{field("raw", &ScanBarcode::raw, max_length(aamva::kMaxPayloadChars, true))};
  }
  static ScanBarcode parse(Input& in) { return parse_model<ScanBarcode>(in); }
};

struct SmsConsent {
  static constexpr std::string_view model_name = "SmsConsent";
  bool consented = false;
  static constexpr auto fields() {
    return std::tuple{field("consented", &SmsConsent::consented, required)};
  }
  // An unknown key is refused instead of ignored, so a request that carries more than the consent
  // answer is not recorded as if it had been understood.
  static constexpr ModelRules rules{.extra = Extra::forbid};
  static SmsConsent parse(Input& in) { return parse_model<SmsConsent>(in); }
};

// ---- forms

// The request's form: multipart (with files) or URL-encoded (fields only);
// no parts for any other type. 400 for a form beyond the reader's limits.
Form read_form(const Request& req) {
  // Only the part before the first semicolon names the type; without a semicolon find() gives npos
  // and the whole header is taken. "Multipart/Form-Data; boundary=x" becomes
  // "multipart/form-data". The boundary is searched for in the full header, because the cut has
  // removed it.
  const std::string type_header = req.headers.get("Content-Type");
  const std::string type = text::lower(text::trim(type_header.substr(0, type_header.find(';'))));
  if (type == "multipart/form-data" && text::lower(type_header).find("boundary=") == std::string::npos)
    throw DomainError("Missing boundary in multipart.");
  Form form = type == "application/x-www-form-urlencoded" ? Form::url_encoded(req) : Form(req);
  std::size_t fields = 0, files = 0;
  for (const auto& p : form.parts()) {
    // A part with a file name counts as a file and skips the field size limit, so a 5 MB picture
    // passes here and is measured by its handler.
    if (p.filename) {
      ++files;
      continue;
    }
    ++fields;
    if (p.size > kMaxFieldBytes) throw DomainError("Part exceeded maximum size of 1024KB.");
  }
  // The limits are inclusive: 1000 fields pass and 1001 are refused.
  if (fields > kMaxFormFields)
    throw DomainError("Too many fields. Maximum number of fields is 1000.");
  if (files > kMaxFormFiles) throw DomainError("Too many files. Maximum number of files is 1000.");
  return form;
}

// An uploaded file: a part with a file name or a declared type.
const FormPart* file_part(const Form& form, std::string_view name) {
  const FormPart* p = form.find(name);
  // A text field that happens to be called "file" gives null and is treated as no upload. The
  // pointer leads into the form, which has to outlive it. A part with a type but no file name is
  // accepted here, though read_form has held it to the field size.
  return p && (p->filename || p->content_type) ? p : nullptr;
}

// ---- register routes

// Every customer a filter finds is written into the answer as it is read.
Response list_customers(Request& req) {
  return array_answer<Customer>(
      req, [](const db::EachRow<Customer>& each) { customer_repo::list_customers(each); }, _serialize);
}

Response search_customers(Request& req) {
  Input in(req);
  const std::string q = in.query_required<std::string>("q");
  in.finish();
  return array_answer<Customer>(
      req, [&](const db::EachRow<Customer>& each) { customer_repo::search_customers(q, each); }, _serialize);
}

Response get_walkin_customer(Request&) {
  // A GET that may write: the walk-in customer is created if there is none yet, so the page can
  // rely on getting one.
  return json_response(_serialize(customer_repo::get_or_create_walkin()));
}

Response id_policy(Request&) {
  return json_response(
      to_json(IdPolicyOut{.id_image_required = settings_repo::require_id_image()}));
}

Response get_customer(Request& req) {
  Input in(req);
  const long long id = in.path_int("customer_id");
  in.finish();
  return json_response(_serialize(found_or_404(id)));
}

Response get_customer_id_status(Request& req) {
  Input in(req);
  const long long id = in.path_int("customer_id");
  in.finish();
  // The row is read first so that an unknown ID ends in a 404 instead of a status with false
  // flags.
  const Customer c = found_or_404(id);
  return json_response(
      to_json(IdStatusOut{.has_id_fields = customer_repo::customer_has_id(&c),
                          .has_id_image = document_repo::customer_has_id_image(id),
                          .id_image_required = settings_repo::require_id_image()}));
}

Response get_customer_profile(Request& req) {
  Input in(req);
  const long long id = in.path_int("customer_id");
  in.finish();
  // Read before the profile, so an unknown customer is a 404 and no profile is gathered for it.
  // The same row fills out.customer at the end.
  const Customer c = found_or_404(id);
  // A customer's years of dealings are read a page at a time; the answer
  // holds the roll-up and the newest rows only.
  ListAnswer answer(req);
  // The room for the timeline is claimed before the rows are read: the greatest number of rows
  // times the allowance for one row. Claiming it afterwards would come too late to limit what is
  // held.
  answer.hold(customer_profile_repo::TIMELINE_LIMIT * ListAnswer::PAGE_PER_ROW);
  const customer_profile_repo::Profile p = customer_profile_repo::get_profile(id, nullptr, answer.page_hold());
  const customer_profile_repo::Metrics& m = p.metrics;
  ProfileOut out;
  out.customer_id = p.customer_id;
  out.metrics = {.total_spent = m.total_spent,
                 .total_paid_out = m.total_paid_out,
                 .total_loan_payments = m.total_loan_payments,
                 .loans_total = m.loans_total,
                 .loans_active = m.loans_active,
                 .loans_redeemed = m.loans_redeemed,
                 .loans_forfeited = m.loans_forfeited,
                 .redemption_rate = m.redemption_rate,
                 .default_rate = m.default_rate,
                 .avg_loan_size = m.avg_loan_size,
                 .open_loan_balance = m.open_loan_balance,
                 .layaways_total = m.layaways_total,
                 .transactions_total = m.transactions_total,
                 .first_seen = iso_or_null(m.first_seen),
                 .last_seen = iso_or_null(m.last_seen)};
  for (const auto& t : p.timeline)
    out.timeline.push_back({.id = t.id,
                            .date = iso_or_null(t.date),
                            .type = t.type,
                            .amount = t.amount,
                            .tender = t.tender,
                            .item_id = t.item_id,
                            .item_description = t.item_description,
                            .notes = t.notes,
                            .refundable = t.refundable,
                            .refunded = t.refunded});
  out.customer = customer_out(c);
  answer.value(to_json(out));
  return answer.finish();
}

Response update_customer(Request& req) {
  // Nobody needs to be signed in for this call to return; without an employee the audit row
  // carries no employee ID.
  const auto me = auth::get_current_employee_optional(req);
  Input in(req);
  const long long id = in.path_int("customer_id");
  CustomerUpdate body = CustomerUpdate::parse(in);
  in.finish();

  const Customer current = found_or_404(id);
  // The walk-in row is shared by all anonymous dealings, so its details are fixed. This comes
  // before the body is looked at in detail, so even an edit with no changes is refused.
  if (current.is_system) throw DomainError("The walk-in / cash account can't be edited");

  // Changes are gathered first and written in one call after the loop. A refusal at a later field,
  // such as a bad date after a good name, therefore leaves the row as it was.
  std::vector<customer_repo::Change> changes;
  // Each value starts as the type the body held and is replaced where the column needs another
  // one. std::get<bool> runs only once the name has matched; on a string value it would throw.
  // Sending sms_opt_out as false is refused only while the customer is opted out, otherwise it is
  // an ordinary change.
  for (auto& [name, value] : body.values()) {
    // Opting out is a plain edit; opting back in needs the customer's
    // recorded consent.
    if (name == "sms_opt_out" && current.sms_opt_out && !std::get<bool>(value))
      throw DomainError(
          "This customer opted out of texts. Record their consent again (Text "
          "consent) to start texting them.");
    if (name == "date_of_birth") {
      auto dob = _parse_dob(std::get<std::string>(value));
      // An empty date leaves the stored one alone, so this route can replace a date of birth but
      // not clear it. The ID type below works the same way.
      if (!dob) continue;
      value = *dob;
    } else if (name == "id_type") {
      auto t = _parse_id_type(std::get<std::string>(value));
      if (!t) continue;
      value = *t;
    }
    changes.push_back({name, value});
  }
  // Nothing to write, so there is no update and no audit row; the client still gets the current
  // customer.
  if (changes.empty()) return json_response(_serialize(current));

  auto updated = customer_repo::update_customer(id, changes);
  // The row existed when it was read above, but it can be gone by the time of the update.
  if (!updated) throw NotFound("Customer not found");
  std::string fields;
  // The audit text names the columns and leaves out their values, so ID numbers and addresses
  // don't end up in it. Changing a name and a phone number on customer 12 gives "Edited customer
  // #12: first_name, phone".
  for (const auto& c : changes) fields += (fields.empty() ? "" : ", ") + c.column;
  audit(req, me ? std::optional<long long>(me->id) : std::nullopt, "customer.update", id,
        "Edited customer #" + std::to_string(id) + ": " + fields);
  return json_response(_serialize(*updated));
}

Response ban_customer(Request& req) {
  // The role is checked before anything of the request is read, so a caller without it learns
  // nothing about which customers exist.
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long id = in.path_int("customer_id");
  in.finish();
  auto banned = customer_repo::ban_customer(id);
  // An empty result means there was no such customer. The throw comes before the audit call, so
  // the log holds only bans that took place.
  if (!banned) throw NotFound("Customer not found");
  audit(req, me.id, "customer.ban", id, "Banned customer #" + std::to_string(id));
  return json_response(_serialize(*banned));
}

// ---- creation

customer_repo::NewCustomer new_customer(const std::string& first, const std::string& last,
                                        const std::optional<std::string>& phone,
                                        const std::optional<std::string>& address,
                                        const std::optional<std::string>& city,
                                        const std::optional<std::string>& state,
                                        const std::optional<std::string>& zip_code,
                                        std::optional<Timestamp> dob, std::optional<IDType> id_type,
                                        const std::optional<std::string>& id_number,
                                        const std::optional<std::string>& id_state,
                                        const std::optional<std::string>& notes) {
  // Most parameters share one type and are passed by position, so the compiler won't notice two
  // swapped in a call; check the order against both creation routes. Neither of them takes an
  // email address, which can be added later with an edit.
  return {.first_name = first,
          .last_name = last,
          .address = address,
          .city = city,
          .state = state,
          .zip_code = zip_code,
          .date_of_birth = dob,
          .id_type = id_type,
          .id_number = id_number,
          .id_state = id_state,
          .phone = phone,
          .email = std::nullopt,
          .notes = notes};
}

Response create_customer(Request& req) {
  Input in(req);
  CustomerCreate b = CustomerCreate::parse(in);
  in.finish();
  // Both conversions can refuse the request, so they run before the insert.
  const auto dob = _parse_dob(b.date_of_birth);
  const auto id_type = _parse_id_type(b.id_type);
  Customer c = customer_repo::create_customer(new_customer(b.first_name, b.last_name, b.phone,
                                                           b.address, b.city, b.state, b.zip_code, dob,
                                                           id_type, b.id_number, b.id_state, b.notes));
  return json_response(_serialize(c));
}

Response create_customer_with_id(Request& req) {
  const auto me = auth::get_current_employee_optional(req);
  const std::optional<long long> employee_id =
      me ? std::optional<long long>(me->id) : std::nullopt;
  Form form = read_form(req);
  Input in(req);
  // Reads a text part and puts the fallback in only when the form gives no value. The width is
  // checked after that, and in is captured by reference so that a value that is too long is
  // reported together with the other field errors by finish().
  auto text = [&](const char* name, const char* fallback = nullptr) {
    auto v = form.text(name);
    if (!v && fallback) v = fallback;
    check_width(in, name, v);
    return v;
  };
  // The names are read without the helper because they are required: a missing one has to be
  // reported as missing, not filled in.
  const auto first = form.text("first_name");
  const auto last = form.text("last_name");
  if (!first) in.missing(Input::loc("body", "first_name"), nullptr);
  if (!last) in.missing(Input::loc("body", "last_name"), nullptr);
  check_width(in, "first_name", first);
  check_width(in, "last_name", last);
  const auto phone = text("phone"), address = text("address"), city = text("city"),
             state = text("state", "MI"), zip_code = text("zip_code"),
             date_of_birth = text("date_of_birth"), id_type = text("id_type", "drivers_license"),
             id_number = text("id_number"), id_state = text("id_state", "MI"), notes = text("notes"),
             doc_type = text("doc_type", "id_front");
  // Has to stay ahead of the creation below, which dereferences first and last without testing
  // them. A missing name was reported to in above, and the code relies on finish() not returning
  // then.
  in.finish();

  // Image checks, then the policy, then the fields: nothing is written
  // before all of them pass.
  std::string image;
  std::string content_type;
  const FormPart* file = file_part(form, "file");
  if (file) {
    // Lower-cased so that "Image/JPEG" matches the list, and this form is also the one stored with
    // the document. A part without a declared type becomes the empty string and is refused as
    // "unknown".
    content_type = text::lower(file->content_type.value_or(""));
    if (!allowed_image_type(content_type))
      throw DomainError("Unsupported ID image type: " +
                        (content_type.empty() ? std::string("unknown") : content_type) +
                        " (use JPEG/PNG/WebP).");
    // The size is known from the part, so a picture that is too large is refused before its bytes
    // are taken out of the form.
    if (file->size > MAX_IMAGE_BYTES) throw DomainError("ID image too large (max 10 MB).");
    image = form.take(*file);
  }
  // Tests the bytes and not the part: an upload of zero bytes counts as no image. It is refused
  // when the policy asks for one, and otherwise the customer is created without it.
  if (image.empty() && settings_repo::require_id_image())
    throw DomainError("An ID image is required to add a customer.");
  const auto dob = _parse_dob(date_of_birth);
  const auto parsed_type = _parse_id_type(id_type);

  // Runs only when there is an image to store, and before the customer is inserted. If it throws,
  // no row has been written and there is nothing to undo.
  if (!image.empty()) key_escrow::record_before_sealing();
  Customer c = customer_repo::create_customer(new_customer(*first, *last, phone, address, city, state,
                                                           zip_code, dob, parsed_type, id_number,
                                                           id_state, notes));
  // Noted now because the image is moved away below; testing image.empty() for the audit text
  // afterwards would no longer tell whether one had been sent.
  const bool with_image = !image.empty();
  if (with_image) {
    try {
      // The customer has to exist first, since the document refers to its ID. The two writes are
      // separate steps and not one transaction, which is why a failure here is undone by hand.
      document_repo::add_document({.customer_id = c.id,
                                   .image_data = std::move(image),
                                   .content_type = content_type,
                                   .doc_type = doc_type.value_or("id_front"),
                                   .filename = file->filename,
                                   .employee_id = employee_id,
                                   .transaction_id = std::nullopt,
                                   .notes = std::nullopt});
    } catch (const std::exception& e) {
      // No customer may stay behind claiming an ID image it doesn't have.
      bool removed = false;
      // Uses a new session with its own commit. Its own failure is swallowed so that the clerk
      // hears about the image error, and removed is set only after the commit, so an uncertain
      // deletion counts as a customer left behind.
      try {
        db::Session s;
        s.exec(kDeleteCustomer, c.id);
        s.commit();
        removed = true;
      } catch (...) {
      }
      // Told "try again", a clerk would add the customer a second time.
      if (!removed)
        throw HttpError(503, "The ID image could not be saved (" + client_message(e) + "), and customer #" +
                                 std::to_string(c.id) +
                                 " could not be removed again: look them up before adding them again.");
      // Rethrows the image error: the inner handler has ended by now, so the exception in hand is
      // e again. At this point the customer is known to be removed, and adding them again makes no
      // duplicate.
      if (is_outage(e)) throw;  // the database away or its disk full, told as such
      throw HttpError(500, "Could not save the ID image: " + client_message(e));
    }
  }
  // Reached only when the customer, and the image if there was one, have been stored. A creation
  // that was undone leaves no "created" row in the log.
  audit(req, employee_id, "customer.create", c.id,
        "Created customer #" + std::to_string(c.id) +
            (with_image ? " with ID image" : " (no ID image \xE2\x80\x94 not required)"));
  return json_response(_serialize(c));
}

// ---- barcode scans

Response scan_id_barcode(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  ScanBarcode body = ScanBarcode::parse(in);
  in.finish();
  // Separates a wrong barcode, such as a product label, from an ID that reads badly. The first is
  // told to scan the other code, the second, further down, to scan again or type the details.
  if (!aamva::looks_like_aamva(body.raw))
    throw DomainError(
        "That doesn't look like an ID barcode scan. Scan the PDF417 barcode on the back "
        "of the ID.");
  const aamva::Parsed parsed = aamva::parse_aamva(body.raw);
  if (parsed.fields.empty())
    throw HttpError(422,
                    "Couldn't read any fields from that barcode. Try re-scanning, or enter the "
                    "details manually.");
  // Records how many fields were read and not what they said. Nothing is saved as a customer here;
  // the fields go back to fill in the form.
  audit(req, me.id, "customer.scan_barcode", std::nullopt,
        "Scanned ID barcode (" + std::to_string(parsed.matched) + " fields) for new-customer autofill");
  return json_response(
      to_json(BarcodeScanOut{.source = "barcode", .fields_read = parsed.fields_json()}));
}

Response scan_barcode_status(Request& req) {
  // Called for its check alone, so the returned employee is dropped; without a signed-in employee
  // the status isn't given.
  auth::get_current_employee(req);
  return json_response(to_json(BarcodeStatusOut{.image_decode = pdf417_decode::is_available()}));
}

Response scan_id_barcode_image(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Form form = read_form(req);
  Input in(req);
  const FormPart* file = file_part(form, "file");
  if (!file) in.missing(Input::loc("body", "file"), nullptr);
  in.finish();

  // Asked before the picture is examined, so a server that can't decode says so at once and
  // doesn't send the clerk off to take a better photo.
  if (!pdf417_decode::is_available())
    throw HttpError(503, "Local barcode decoding isn't available on this server.");
  if (!file->content_type || !allowed_image_type(*file->content_type))
    throw DomainError("Upload a JPEG, PNG, or WebP image of the barcode.");
  if (file->size > MAX_IMAGE_BYTES) throw DomainError("Image too large (max 10 MB).");
  // Read into memory once its size has passed; the decode helper takes it
  // from there.
  const std::string_view picture = form.bytes(*file);
  const std::string no_barcode =
      "No barcode found. Fill the frame with the PDF417 barcode on the BACK of the ID, avoid glare, and "
      "hold steady, then try again.";
  // The header is read before anything is decoded: bytes that are no JPEG,
  // PNG or WebP, or that declare more than they hold, are no picture to read.
  // A JPEG's whole stream is walked too: its scans are what its decoding costs.
  const std::string too_large =
      "That picture is too large to read. Take the photo at the camera's usual size (up to 24 megapixels) and "
      "try again.";
  // Works on the header and stream without decoding pixels. Its result also supplies the memory
  // figure for the decode slot below, so it can't be moved after that.
  const picture_header::Inspection look = picture_header::inspect(picture);
  switch (look.verdict) {
    case picture_header::Verdict::ok: break;
    case picture_header::Verdict::too_large:
      // Progressive JPEGs are held to a tighter limit. A picture within kMaxPixels that is still
      // judged too large was refused for being progressive, and saving it as a standard JPEG
      // helps; with more pixels than that it wouldn't, so the general message is given.
      if (look.header.progressive && look.header.pixels() <= picture_header::kMaxPixels)
        throw HttpError(422, "That picture is too large to read as a progressive JPEG. Take the photo with the "
                             "camera app, or save it as a standard JPEG, and try again.");
      throw HttpError(422, too_large);
    case picture_header::Verdict::too_many_scans:
      throw HttpError(422, "That picture is stored in more passes than a camera writes (at most " +
                               std::to_string(picture_header::kMaxScans) +
                               "), so it isn't read. Take the photo with the camera app and try again.");
    case picture_header::Verdict::past_the_end:
      throw HttpError(422, "That picture's data goes on past its end, so it isn't read. Take the photo with "
                           "the camera app and try again.");
    case picture_header::Verdict::too_much_data:
      throw HttpError(422, "That picture holds far more data than its size needs, so it isn't read. Take the "
                           "photo with the camera app and try again.");
    case picture_header::Verdict::too_many_groups:
      throw HttpError(422, "That picture is stored in more code tables than a camera writes (at most " +
                               std::to_string(picture_header::kMaxPrefixGroups) +
                               "), so it isn't read. Take the photo with the camera app and try again.");
    // Damaged and foreign files get the same advice as a photo without a barcode, since a new
    // photo is the remedy for all of them.
    case picture_header::Verdict::not_a_picture:
    case picture_header::Verdict::cut_short: throw HttpError(422, no_barcode);
  }
  // Declared outside the block so that the slot is given back as soon as decoding ends. Parsing
  // and the audit write then don't keep the next picture waiting.
  pdf417_decode::Reading read;
  {
    // Waits up to kDecodeWait for a turn. The request brings the memory its picture is expected to
    // need and a key for the employee, so that turns can be shared out per person.
    auto slot = pdf417_decode::take_decode_slot(kDecodeWait, picture_header::decode_memory(look.header),
                                                heavy_answers::Holder::employee(me.id).key);
    // Being busy is no fault of the picture, so this is a 503 with a hint to retry after two
    // seconds and not a 422 asking for a new photo.
    if (!slot)
      throw HttpError(503, "Other barcode pictures are being read right now. Try again in a moment.",
                      {{"Retry-After", "2"}});
    read = pdf417_decode::read_pdf417(picture);
  }
  // The three failure flags are tested before the payload. Otherwise a reading that failed for one
  // of these reasons and brought no payload would be told as "no barcode found", and the clerk
  // would keep retaking a good photo.
  if (read.unavailable)
    throw HttpError(503, "The picture reader is unavailable on this server, so the photo wasn't read. Scan the "
                         "barcode with the barcode scanner, or enter the details by hand.");
  if (read.too_slow)
    throw HttpError(422, "That picture took too long to read (over " +
                             std::to_string(pdf417_decode::kDecodeTime.count()) +
                             " seconds). Take the photo with the camera app at its usual size and try again.");
  // Gives the same message as the header check, for a picture that passed that check but turned
  // out too large for the reader.
  if (read.too_large) throw HttpError(422, too_large);
  const std::optional<std::string>& payload = read.payload;
  if (!payload || payload->empty()) throw HttpError(422, no_barcode);
  // A PDF417 code is not always a licence. From here on the steps match scan_id_barcode, with the
  // payload taken from the picture instead of the scanner.
  if (!aamva::looks_like_aamva(*payload))
    throw HttpError(422, "Read a barcode, but it isn't an AAMVA driver's-license/ID barcode.");
  const aamva::Parsed parsed = aamva::parse_aamva(*payload);
  if (parsed.fields.empty())
    throw HttpError(422, "Couldn't read any fields from that barcode. Try re-scanning.");
  audit(req, me.id, "customer.scan_barcode", std::nullopt,
        "Decoded ID barcode from camera image (" + std::to_string(parsed.matched) +
            " fields) for new-customer autofill");
  return json_response(
      to_json(BarcodeScanOut{.source = "barcode_image", .fields_read = parsed.fields_json()}));
}

// ---- text consent

Response get_sms_consent(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("customer_id");
  in.finish();

  // One session serves the customer, the employee and the script, so the handler doesn't open one
  // for each read.
  db::Session s;
  auto c = customer_repo::get_customer_by_id(id, &s);
  if (!c) throw NotFound("Customer not found");
  SmsConsentOut out;
  // The nested tests leave consent_by null both when nobody is recorded and when the recorded
  // employee can't be found; the remaining consent details are still sent.
  if (c->sms_consent_by_id)
    if (auto e = employee_repo::get_employee_by_id(*c->sms_consent_by_id, &s))
      out.consent_by = e->first_name + " " + e->last_name;
  out.script = sms_repo::consent_script(&*c, &s);
  out.consented = sms_repo::has_consent(&*c);
  out.opted_out = c->sms_opt_out;
  out.consent_at = iso_or_null(c->sms_consent_at);
  out.consent_method = c->sms_consent_method;
  out.blocked = sms_repo::block_reason(&*c);
  return json_response(to_json(out));
}

Response set_sms_consent(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("customer_id");
  SmsConsent body = SmsConsent::parse(in);
  in.finish();

  const Customer c = found_or_404(id);
  // The walk-in row stands for many people, so no single person's consent can be kept on it.
  if (c.is_system) throw DomainError("The walk-in / cash account can't receive texts");
  Json confirmation = nullptr;
  if (body.consented) {
    // The number as it stood before the consent was recorded, kept for the audit text so that the
    // log shows which number the consent was given for.
    const std::string phone = c.phone.value_or("");
    sms_repo::ConsentResult r = sms_repo::record_consent(id, me.id, "verbal");
    // Any status other than "ok" ends the request before the audit call, so the log doesn't claim
    // a consent that wasn't recorded.
    if (r.status != "ok")
      throw DomainError(r.reason.empty() ? std::string("Could not record consent") : r.reason);
    audit(req, me.id, "customer.sms_consent", id,
          "Recorded verbal text consent for customer #" + std::to_string(id) + " at " + phone);
    // The consent stands whatever became of the text: the outcome is passed on to the page and
    // doesn't undo the recording. It stays null when no confirmation came back.
    if (r.confirmation) confirmation = sms::sms_result_json(*r.confirmation);
  } else {
    sms_repo::withdraw_consent(id);
    audit(req, me.id, "customer.sms_opt_out", id,
          "Customer #" + std::to_string(id) + " asked to stop texts (recorded at the counter)");
  }
  // The customer is read again because c dates from before the change; answering from it would
  // show the old consent state.
  return json_response(to_json(SmsConsentSetOut{.customer = customer_out(found_or_404(id)),
                                                .confirmation = std::move(confirmation)}));
}

}  // namespace

Router router() {
  // create_customer_with_id reads its form by hand and not through a model, so this list is kept
  // in step with it manually. A field added there has to be added here to appear in the route's
  // description.
  RouteDoc with_id_form{.form = {file_part_doc("file"), text_part_doc("first_name", true),
                                       text_part_doc("last_name", true), text_part_doc("phone"),
                                       text_part_doc("address"), text_part_doc("city"),
                                       text_part_doc("state"), text_part_doc("zip_code"),
                                       text_part_doc("date_of_birth"), text_part_doc("id_type"),
                                       text_part_doc("id_number"), text_part_doc("id_state"),
                                       text_part_doc("notes"), text_part_doc("doc_type")}};
  with_id_form.answer = answer<CustomerOut>();
  // The image is copied out of the body, sealed into a copy of its own, and
  // that copied again by libpq to send it.
  with_id_form.body_cost = BodyCost{.copies = 3, .copy_bytes = MAX_IMAGE_BYTES};
  // The image at its most, and the form's text fields.
  with_id_form.max_body_bytes = MAX_IMAGE_BYTES + kFormFieldsBytes;
  // The handlers ask for "customer_id" by name, so the placeholder in the paths has to keep that
  // name. A number at the end of an entry lists an error status the route can answer with, such as
  // 422 for an unreadable barcode or 403 for a ban by someone who isn't a manager.
  return Router{
      {"GET", "", list_customers, {.answer = answer_list<CustomerOut>()}, "List customers"},
      {"GET",
       "/search",
       search_customers,
       {.query = {param<std::string>("q", true)}, .answer = answer_list<CustomerOut>()},
       "Search customers by name, phone or ID number"},
      {"GET", "/walkin", get_walkin_customer, {.answer = answer<CustomerOut>()},
       "Get the walk-in customer, creating it when missing"},
      {"GET", "/id-policy", id_policy, {.answer = answer<IdPolicyOut>()},
       "Tell whether an ID image is required"},
      {"GET", "/{customer_id:int}", get_customer, {.answer = answer<CustomerOut>()},
       "Get one customer"},
      {"GET",
       "/{customer_id:int}/id-status",
       get_customer_id_status,
       {.answer = answer<IdStatusOut>()}, "Tell whether a customer's ID is on file"},
      {"GET", "/{customer_id:int}/profile", get_customer_profile, {.answer = answer<ProfileOut>()},
       "Get a customer's profile with loans, tickets and totals"},
      {"PATCH",
       "/{customer_id:int}",
       update_customer,
       {.body = body<CustomerUpdate>(), .answer = answer<CustomerOut>()},
       "Change a customer's details"},
      {"POST",
       "",
       create_customer,
       {.body = body<CustomerCreate>(), .answer = answer<CustomerOut>()}, "Create a customer"},
      {"POST", "/with-id", create_customer_with_id, with_id_form,
       "Create a customer together with an ID image"},
      {"POST",
       "/scan-barcode",
       scan_id_barcode,
       {.body = body<ScanBarcode>(), .answer = answer<BarcodeScanOut>()},
       "Read a driver's licence barcode from scanner text", {422}},
      {"GET", "/scan-barcode/status", scan_barcode_status, {.answer = answer<BarcodeStatusOut>()},
       "Tell whether camera barcode reading is available"},
      {"POST",
       "/scan-barcode-image",
       scan_id_barcode_image,
       // The picture goes to the decode helper straight from the body.
       {.form = {file_part_doc("file", true)},
        .answer = answer<BarcodeScanOut>(),
        .description = "At most " + std::to_string(pdf417_decode::kDecodeSlots) +
                       " pictures are read at once, and one person has " + std::to_string(pdf417_decode::kDecodeShare) +
                       " of those turns and " + std::to_string(pdf417_decode::kDecodeShare) +
                       " picture waiting. A picture that finds no turn waits up to " +
                       std::to_string(pdf417_decode::kDecodeTime.count()) +
                       " seconds, then is answered 503 with Retry-After; one past the waits is answered so at once.",
        .max_body_bytes = MAX_IMAGE_BYTES + kFormFieldsBytes,
        .body_cost = BodyCost{}},
       "Read a driver's licence barcode from a camera image", {422}},
      {"GET",
       "/{customer_id:int}/sms-consent",
       get_sms_consent,
       {.answer = answer<SmsConsentOut>()}, "Get a customer's text-message consent"},
      {"POST",
       "/{customer_id:int}/sms-consent",
       set_sms_consent,
       {.body = body<SmsConsent>(), .answer = {&consent_recorded_schema}},
       "Record or withdraw a customer's text-message consent"},
      {"POST", "/{customer_id:int}/ban", ban_customer, {.answer = answer<CustomerOut>()},
       "Ban a customer from trading", {403}},
  };
}

}  // namespace corvance::api::routers::customers
