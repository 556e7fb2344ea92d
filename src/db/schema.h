#pragma once
// The shop database's rows and closed vocabularies.
//
// One struct per table, members in column order; nullable columns are
// std::optional. The tables themselves are created and changed only by the
// migrations: these declarations mirror them, they never create them.
//
// Conventions of the row structs:
// - `id` is 0 until the row has been written; the database assigns it.
// - `global_id` is empty until the row has been written; insert() draws a
//   fresh UUID then, and keeps one that is already set.
// - Stamps with an insert default of "now" (created_at, opened_at, ...) are
//   std::optional and filled by insert() from the server clock when unset.
// - Other insert defaults (flags, statuses, quantity 1, loan rates) are the
//   members' initialisers, so a row built with designated initialisers gets
//   them unless it says otherwise.
// - Required columns are plain members: set them. A required foreign key left
//   at 0 is refused by the database.
//
// insert() never commits: the caller's unit of work does. update() writes
// back every column of a row read earlier (never id or global_id; a
// creation stamp left unset keeps the stored one) and, on tables with
// `updated_at`, moves that stamp to now only when a column actually changed.
// Update code that writes its own UPDATE statement on `customers`, `items`,
// `settings` or `ebay_listings` sets `updated_at` to utc_now() itself.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.h"
#include "core/enum.h"
#include "core/time.h"
#include "db/session.h"

namespace corvance::db {

// ---- Enumerations (stored by label; members spelled as the labels)

enum class IDType { drivers_license, state_id, passport, military_id, other };

enum class ItemStatus {
  in_loan,
  available,
  sold,
  listed_ebay,
  forfeited,
  on_layaway,
  awaiting_pickup,
  police_hold,
  returned
};

enum class ItemCategory {
  jewelry,
  electronics,
  tools,
  firearms,
  musical_instruments,
  coins,
  watches,
  other
};

// `new_` is stored as "new".
enum class ItemCondition { poor, fair, good, very_good, excellent, open_box, new_ };

enum class Metal { gold, silver, platinum };

enum class TransactionType {
  pawn,
  buy,
  sale,
  layaway,
  renewal,
  redemption,
  forfeiture,
  payment,
  writeoff,
  refund
};

enum class TenderType { cash, card, check, other, store_credit };

enum class DrawerEventType { pay_in, pay_out, cash_drop, no_sale };

enum class LoanStatus { open, renewed, redeemed, forfeited };

enum class LoanEventType { opened, renewed, redeemed, forfeited, payment, waived };

enum class EmployeeRole { admin, manager, associate };

enum class LeadsReportStatus { pending, submitted, failed };

// Declaration order; the database type lists the later labels after
// `defaulted` because they were appended.
enum class LayawayStatus {
  active,
  partially_paid,
  fully_paid,
  picked_up,
  completed,
  cancelled,
  defaulted
};

}  // namespace corvance::db

namespace corvance {

template <>
struct EnumInfo<db::IDType> {
  static constexpr std::array<std::string_view, 5> names{"drivers_license", "state_id", "passport",
                                                         "military_id", "other"};
  static constexpr std::string_view type_name = "idtype";
};
template <>
struct EnumInfo<db::ItemStatus> {
  static constexpr std::array<std::string_view, 9> names{
      "in_loan",    "available",       "sold",        "listed_ebay", "forfeited",
      "on_layaway", "awaiting_pickup", "police_hold", "returned"};
  static constexpr std::string_view type_name = "itemstatus";
};
template <>
struct EnumInfo<db::ItemCategory> {
  static constexpr std::array<std::string_view, 8> names{
      "jewelry", "electronics", "tools", "firearms", "musical_instruments",
      "coins",   "watches",     "other"};
  static constexpr std::string_view type_name = "itemcategory";
};
template <>
struct EnumInfo<db::ItemCondition> {
  static constexpr std::array<std::string_view, 7> names{
      "poor", "fair", "good", "very_good", "excellent", "open_box", "new"};
  static constexpr std::string_view type_name = "itemcondition";
};
template <>
struct EnumInfo<db::Metal> {
  static constexpr std::array<std::string_view, 3> names{"gold", "silver", "platinum"};
  static constexpr std::string_view type_name = "metal";
};
template <>
struct EnumInfo<db::TransactionType> {
  static constexpr std::array<std::string_view, 10> names{
      "pawn",       "buy",        "sale",    "layaway",  "renewal",
      "redemption", "forfeiture", "payment", "writeoff", "refund"};
  static constexpr std::string_view type_name = "transactiontype";
};
template <>
struct EnumInfo<db::TenderType> {
  static constexpr std::array<std::string_view, 5> names{"cash", "card", "check", "other",
                                                         "store_credit"};
  static constexpr std::string_view type_name = "tendertype";
};
template <>
struct EnumInfo<db::DrawerEventType> {
  static constexpr std::array<std::string_view, 4> names{"pay_in", "pay_out", "cash_drop",
                                                         "no_sale"};
  static constexpr std::string_view type_name = "drawereventtype";
};
template <>
struct EnumInfo<db::LoanStatus> {
  static constexpr std::array<std::string_view, 4> names{"open", "renewed", "redeemed",
                                                         "forfeited"};
  static constexpr std::string_view type_name = "loanstatus";
};
template <>
struct EnumInfo<db::LoanEventType> {
  static constexpr std::array<std::string_view, 6> names{"opened",    "renewed", "redeemed",
                                                         "forfeited", "payment", "waived"};
  static constexpr std::string_view type_name = "loaneventtype";
};
template <>
struct EnumInfo<db::EmployeeRole> {
  static constexpr std::array<std::string_view, 3> names{"admin", "manager", "associate"};
  static constexpr std::string_view type_name = "employeerole";
};
template <>
struct EnumInfo<db::LeadsReportStatus> {
  static constexpr std::array<std::string_view, 3> names{"pending", "submitted", "failed"};
  static constexpr std::string_view type_name = "leadsreportstatus";
};
template <>
struct EnumInfo<db::LayawayStatus> {
  static constexpr std::array<std::string_view, 7> names{
      "active", "partially_paid", "fully_paid", "picked_up", "completed", "cancelled", "defaulted"};
  static constexpr std::string_view type_name = "layawaystatus";
};

}  // namespace corvance

namespace corvance::db {

// ---- Rows

struct Customer {
  static constexpr std::string_view table = "customers";
  long long id = 0;
  std::string global_id{};
  std::optional<std::string> origin_store{};
  std::optional<std::string> import_ref{};
  std::string first_name{};
  std::string last_name{};
  std::optional<std::string> address{};
  std::optional<std::string> city{};
  std::optional<std::string> state{};
  std::optional<std::string> zip_code{};
  std::optional<Timestamp> date_of_birth{};
  std::optional<IDType> id_type{};
  std::optional<std::string> id_number{};
  std::optional<std::string> id_state{};
  std::optional<std::string> phone{};
  std::optional<std::string> email{};
  std::optional<std::string> photo_path{};
  std::optional<std::string> thumbprint_path{};
  std::optional<std::string> notes{};
  std::optional<bool> is_banned = false;
  bool is_vip = false;
  bool sms_opt_out = false;
  std::optional<Timestamp> sms_consent_at{};
  std::optional<long long> sms_consent_by_id{};
  std::optional<std::string> sms_consent_method{};
  std::optional<std::string> sms_consent_phone{};
  bool is_system = false;
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> updated_at{};
};

struct Employee {
  static constexpr std::string_view table = "employees";
  long long id = 0;
  std::string global_id{};
  std::string first_name{};
  std::string last_name{};
  std::string pin_hash{};
  std::optional<std::string> pin_salt{};
  // Unset means the least rights, never the first member (admin).
  EmployeeRole role = EmployeeRole::associate;
  std::optional<bool> is_active = true;
  std::optional<Timestamp> created_at{};
};

struct Item {
  static constexpr std::string_view table = "items";
  long long id = 0;
  std::string global_id{};
  std::optional<std::string> origin_store{};
  std::optional<std::string> import_ref{};
  std::string description{};
  std::optional<ItemCategory> category{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> sub_category{};
  std::optional<std::string> sub_category_2{};
  std::optional<std::string> sub_category_3{};
  std::optional<std::string> brand{};
  std::optional<std::string> model{};
  std::optional<ItemCondition> condition{};
  std::optional<Decimal> weight_grams{};
  std::optional<Decimal> purity{};
  std::optional<std::string> metal{};
  std::optional<std::string> ai_description{};
  std::optional<std::string> photo_paths{};
  std::optional<Decimal> cost_basis{};
  std::optional<Decimal> asking_price{};
  int quantity = 1;
  bool is_stackable = false;
  std::optional<std::string> shelf_location{};
  std::optional<std::string> notes{};
  std::optional<ItemStatus> status = ItemStatus::available;
  std::optional<Timestamp> hold_until{};
  std::optional<Timestamp> police_hold_until{};
  std::optional<std::string> police_hold_reason{};
  std::optional<Timestamp> resale_hold_until{};
  std::optional<std::string> firearm_manufacturer{};
  std::optional<std::string> firearm_importer{};
  std::optional<std::string> firearm_model{};
  std::optional<std::string> firearm_type{};
  std::optional<std::string> firearm_caliber{};
  std::optional<std::string> ebay_listing_id{};
  std::optional<Timestamp> acquired_at{};
  std::optional<Timestamp> updated_at{};
};

struct ItemPhoto {
  static constexpr std::string_view table = "item_photos";
  long long id = 0;
  long long item_id = 0;
  std::string content_type{};
  std::optional<std::string> filename{};
  std::optional<int> byte_size{};
  std::string image_data{};
  std::optional<Timestamp> created_at{};
};

struct EbayListing {
  static constexpr std::string_view table = "ebay_listings";
  long long id = 0;
  long long item_id = 0;
  std::optional<std::string> title{};
  std::optional<std::string> ebay_category{};
  std::optional<std::string> condition{};
  std::optional<std::string> description{};
  std::optional<std::string> item_specifics{};
  std::optional<std::string> keywords{};
  std::optional<Decimal> suggested_price{};
  std::optional<std::string> ai_model{};
  std::optional<std::string> status = "draft";
  std::optional<std::string> ebay_item_id{};
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> updated_at{};
  std::optional<Timestamp> published_at{};
};

struct SpotPrice {
  static constexpr std::string_view table = "spot_prices";
  long long id = 0;
  Metal metal{};
  Decimal price_per_troy_oz{};
  std::optional<Timestamp> fetched_at{};
};

struct Transaction {
  static constexpr std::string_view table = "transactions";
  long long id = 0;
  std::string global_id{};
  TransactionType type{};
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal amount{};
  TenderType tender_type = TenderType::cash;
  std::optional<long long> drawer_session_id{};
  std::optional<std::string> ticket_id{};
  std::optional<Decimal> tax_amount{};
  std::optional<Decimal> tax_rate{};
  bool tax_eaten = false;
  bool tax_exempt = false;
  std::optional<std::string> tax_exempt_reason{};
  int quantity = 1;
  std::optional<long long> original_transaction_id{};
  std::optional<std::string> notes{};
  std::optional<Timestamp> created_at{};
};

struct Loan {
  static constexpr std::string_view table = "loans";
  long long id = 0;
  std::string global_id{};
  std::optional<std::string> import_ref{};
  long long customer_id = 0;
  long long item_id = 0;
  Decimal principal{};
  std::optional<Decimal> interest_rate = Decimal("0.03");
  std::optional<Decimal> storage_fee = Decimal("3.0");
  std::optional<Decimal> usage_fee = Decimal("0.0");
  std::optional<Timestamp> opened_at{};
  Timestamp due_at{};
  std::optional<LoanStatus> status = LoanStatus::open;
  std::optional<int> renewal_count = 0;
  std::optional<Timestamp> redeemed_at{};
  std::optional<Timestamp> forfeited_at{};
  std::optional<Decimal> amount_paid = Decimal("0.0");
  bool is_vehicle = false;
  std::optional<std::string> vehicle_make{};
  std::optional<std::string> vehicle_model{};
  std::optional<std::string> vehicle_color{};
  std::optional<std::string> vehicle_vin{};
  std::optional<std::string> vehicle_plate{};
};

struct LoanEvent {
  static constexpr std::string_view table = "loan_events";
  long long id = 0;
  std::string global_id{};
  long long loan_id = 0;
  LoanEventType event_type{};
  std::optional<Decimal> amount{};
  std::optional<Timestamp> occurred_at{};
  std::optional<std::string> notes{};
  std::optional<std::string> payment_type{};
};

struct Register {
  static constexpr std::string_view table = "registers";
  long long id = 0;
  std::string global_id{};
  std::string name{};
  std::optional<bool> active = true;
  std::optional<std::string> printer_ip{};
  std::optional<int> printer_port{};
  std::optional<std::string> location{};
  std::optional<std::string> notes{};
  std::optional<Timestamp> created_at{};
};

struct CashDrawerSession {
  static constexpr std::string_view table = "cash_drawer_sessions";
  long long id = 0;
  std::string global_id{};
  std::optional<long long> register_id{};
  long long employee_id = 0;
  std::optional<long long> closed_by_id{};
  std::optional<Timestamp> opened_at{};
  std::optional<Timestamp> closed_at{};
  Decimal opening_amount{};
  std::optional<Decimal> closing_amount{};
  std::optional<Decimal> expected_amount{};
  std::optional<std::string> count_breakdown{};
  std::optional<std::string> notes{};
};

struct DrawerEvent {
  static constexpr std::string_view table = "drawer_events";
  long long id = 0;
  std::string global_id{};
  long long session_id = 0;
  std::optional<long long> employee_id{};
  DrawerEventType event_type{};
  std::optional<Decimal> amount{};
  std::optional<std::string> reason{};
  std::optional<Timestamp> created_at{};
};

struct TimeClockEntry {
  static constexpr std::string_view table = "time_clock_entries";
  long long id = 0;
  long long employee_id = 0;
  std::optional<Timestamp> clock_in{};
  std::optional<Timestamp> clock_out{};
  std::optional<std::string> notes{};
  std::optional<long long> edited_by_id{};
  std::optional<std::string> edit_reason{};
};

struct WantListEntry {
  static constexpr std::string_view table = "want_list_entries";
  long long id = 0;
  std::string global_id{};
  long long customer_id = 0;
  std::optional<long long> employee_id{};
  std::string description{};
  std::optional<ItemCategory> category{};
  std::optional<Decimal> max_price{};
  std::optional<std::string> notes{};
  std::optional<std::string> status = "open";
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> fulfilled_at{};
  std::optional<Timestamp> last_notified_at{};
};

struct Layaway {
  static constexpr std::string_view table = "layaways";
  long long id = 0;
  std::string global_id{};
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal total_price{};
  Decimal deposit = 0;
  Decimal amount_paid = 0;
  std::optional<LayawayStatus> status = LayawayStatus::active;
  std::optional<Timestamp> opened_at{};
  std::optional<Timestamp> due_at{};
  std::optional<Timestamp> completed_at{};
  std::optional<Timestamp> picked_up_at{};
  std::optional<Timestamp> cancelled_at{};
  std::optional<std::string> notes{};
};

struct LayawayPayment {
  static constexpr std::string_view table = "layaway_payments";
  long long id = 0;
  std::string global_id{};
  long long layaway_id = 0;
  long long employee_id = 0;
  Decimal amount{};
  std::optional<Timestamp> paid_at{};
  std::optional<std::string> notes{};
};

struct StoreCreditEntry {
  static constexpr std::string_view table = "store_credit_entries";
  long long id = 0;
  std::string global_id{};
  long long customer_id = 0;
  std::optional<long long> employee_id{};
  Decimal amount{};
  std::optional<std::string> reason{};
  std::optional<std::string> notes{};
  std::optional<long long> transaction_id{};
  std::optional<Timestamp> created_at{};
};

struct Setting {
  static constexpr std::string_view table = "settings";
  std::string key{};
  std::optional<std::string> value{};
  std::optional<Timestamp> updated_at{};
};

struct SmsMessage {
  static constexpr std::string_view table = "sms_messages";
  long long id = 0;
  std::optional<long long> customer_id{};
  std::optional<long long> loan_id{};
  std::optional<long long> layaway_id{};
  std::optional<std::string> to_number{};
  std::optional<std::string> body{};
  std::optional<std::string> kind{};
  std::optional<std::string> status = "queued";
  std::optional<std::string> provider_sid{};
  std::optional<std::string> error_code{};
  std::optional<Timestamp> delivery_checked_at{};
  std::optional<std::string> error{};
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> sent_at{};
};

struct FirearmADEvent {
  static constexpr std::string_view table = "firearm_ad_events";
  long long id = 0;
  long long item_id = 0;
  std::string event_type{};
  std::optional<Timestamp> occurred_at{};
  std::optional<Timestamp> recorded_at{};
  std::optional<std::string> source_name{};
  std::optional<std::string> source_address{};
  std::optional<std::string> source_ffl{};
  std::optional<std::string> transferee_name{};
  std::optional<std::string> transferee_address{};
  std::optional<std::string> transferee_ffl{};
  std::optional<std::string> form_4473_serial{};
  std::optional<std::string> nics_reference{};
  std::optional<long long> corrects_event_id{};
  std::optional<long long> employee_id{};
  std::optional<std::string> notes{};
};

struct LeadsReport {
  static constexpr std::string_view table = "leads_reports";
  long long id = 0;
  std::optional<Timestamp> reported_at{};
  std::optional<std::string> filename{};
  std::optional<std::string> transaction_ids{};
  std::optional<LeadsReportStatus> status = LeadsReportStatus::pending;
  std::optional<std::string> notes{};
};

struct CustomerDocument {
  static constexpr std::string_view table = "customer_documents";
  long long id = 0;
  long long customer_id = 0;
  std::optional<long long> transaction_id{};
  std::optional<long long> employee_id{};
  std::optional<std::string> doc_type = "id";
  std::string content_type{};
  std::optional<std::string> filename{};
  std::optional<int> byte_size{};
  std::string image_data{};
  bool encrypted = false;
  std::optional<Timestamp> captured_at{};
  std::optional<Timestamp> purged_at{};
  std::optional<std::string> notes{};
};

struct AuditLog {
  static constexpr std::string_view table = "audit_log";
  long long id = 0;
  std::optional<Timestamp> occurred_at{};
  std::optional<long long> employee_id{};
  std::string action{};
  std::optional<std::string> entity_type{};
  std::optional<long long> entity_id{};
  std::optional<std::string> detail{};
  std::optional<std::string> ip_address{};
};

// The same rows under the names some callers use.
using FirearmAdEvent = FirearmADEvent;
using AuditLogEntry = AuditLog;

// ---- Readers: fill a row from a `SELECT *` / `RETURNING *` row. Columns the
// struct doesn't declare (change tracking added by migrations) are ignored.

void from_row(const Row& r, Customer& out);
void from_row(const Row& r, Employee& out);
void from_row(const Row& r, Item& out);
void from_row(const Row& r, ItemPhoto& out);
void from_row(const Row& r, EbayListing& out);
void from_row(const Row& r, SpotPrice& out);
void from_row(const Row& r, Transaction& out);
void from_row(const Row& r, Loan& out);
void from_row(const Row& r, LoanEvent& out);
void from_row(const Row& r, Register& out);
void from_row(const Row& r, CashDrawerSession& out);
void from_row(const Row& r, DrawerEvent& out);
void from_row(const Row& r, TimeClockEntry& out);
void from_row(const Row& r, WantListEntry& out);
void from_row(const Row& r, Layaway& out);
void from_row(const Row& r, LayawayPayment& out);
void from_row(const Row& r, StoreCreditEntry& out);
void from_row(const Row& r, Setting& out);
void from_row(const Row& r, SmsMessage& out);
void from_row(const Row& r, FirearmADEvent& out);
void from_row(const Row& r, LeadsReport& out);
void from_row(const Row& r, CustomerDocument& out);
void from_row(const Row& r, AuditLog& out);

template <class T>
T read_row(const Row& r) {
  T out;
  from_row(r, out);
  return out;
}

template <class T>
std::vector<T> read_rows(const Result& res) {
  std::vector<T> out;
  out.reserve(res.size());
  for (Row r : res) out.push_back(read_row<T>(r));
  return out;
}

// ---- Inserts: fill the program-side insert defaults, INSERT ... RETURNING *
// and return the stored row (with its id).

Customer insert(Session& s, Customer row);
Employee insert(Session& s, Employee row);
Item insert(Session& s, Item row);
ItemPhoto insert(Session& s, ItemPhoto row);
EbayListing insert(Session& s, EbayListing row);
SpotPrice insert(Session& s, SpotPrice row);
Transaction insert(Session& s, Transaction row);
Loan insert(Session& s, Loan row);
LoanEvent insert(Session& s, LoanEvent row);
Register insert(Session& s, Register row);
CashDrawerSession insert(Session& s, CashDrawerSession row);
DrawerEvent insert(Session& s, DrawerEvent row);
TimeClockEntry insert(Session& s, TimeClockEntry row);
WantListEntry insert(Session& s, WantListEntry row);
Layaway insert(Session& s, Layaway row);
LayawayPayment insert(Session& s, LayawayPayment row);
StoreCreditEntry insert(Session& s, StoreCreditEntry row);
Setting insert(Session& s, Setting row);
SmsMessage insert(Session& s, SmsMessage row);
FirearmADEvent insert(Session& s, FirearmADEvent row);
LeadsReport insert(Session& s, LeadsReport row);
CustomerDocument insert(Session& s, CustomerDocument row);
AuditLog insert(Session& s, AuditLog row);

// ---- Updates of the tables whose rows change after insert (the ledgers and
// logs that are append-only have none). Throw NotFound when the row is gone.

Customer update(Session& s, const Customer& row);
Employee update(Session& s, const Employee& row);
Item update(Session& s, const Item& row);
EbayListing update(Session& s, const EbayListing& row);
Loan update(Session& s, const Loan& row);
Register update(Session& s, const Register& row);
CashDrawerSession update(Session& s, const CashDrawerSession& row);
TimeClockEntry update(Session& s, const TimeClockEntry& row);
WantListEntry update(Session& s, const WantListEntry& row);
Layaway update(Session& s, const Layaway& row);
Setting update(Session& s, const Setting& row);
SmsMessage update(Session& s, const SmsMessage& row);
LeadsReport update(Session& s, const LeadsReport& row);
CustomerDocument update(Session& s, const CustomerDocument& row);

}  // namespace corvance::db
