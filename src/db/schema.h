#pragma once
// The shop database's rows and closed vocabularies.
//
// One struct per table, members in column order; nullable columns are
// std::optional. The tables themselves are created and changed only by the
// migrations: these declarations mirror them, they never create them.
//
// Each struct lists its columns once, in columns() (see db/row.h); the
// readers, inserts and updates below are derived from that list, so a new
// column is a member plus one entry there.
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
#include "db/row.h"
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Customer::id, col::serial),
                      column("global_id", &Customer::global_id, col::global_id),
                      column("origin_store", &Customer::origin_store, col::uuid),
                      column("import_ref", &Customer::import_ref),
                      column("first_name", &Customer::first_name),
                      column("last_name", &Customer::last_name),
                      column("address", &Customer::address),
                      column("city", &Customer::city),
                      column("state", &Customer::state),
                      column("zip_code", &Customer::zip_code),
                      column("date_of_birth", &Customer::date_of_birth),
                      column("id_type", &Customer::id_type),
                      column("id_number", &Customer::id_number),
                      column("id_state", &Customer::id_state),
                      column("phone", &Customer::phone),
                      column("email", &Customer::email),
                      column("photo_path", &Customer::photo_path),
                      column("thumbprint_path", &Customer::thumbprint_path),
                      column("notes", &Customer::notes),
                      column("is_banned", &Customer::is_banned),
                      column("is_vip", &Customer::is_vip),
                      column("sms_opt_out", &Customer::sms_opt_out),
                      column("sms_consent_at", &Customer::sms_consent_at),
                      column("sms_consent_by_id", &Customer::sms_consent_by_id),
                      column("sms_consent_method", &Customer::sms_consent_method),
                      column("sms_consent_phone", &Customer::sms_consent_phone),
                      column("is_system", &Customer::is_system),
                      column("created_at", &Customer::created_at, col::stamp),
                      column("updated_at", &Customer::updated_at, col::updated_at)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Employee::id, col::serial),
                      column("global_id", &Employee::global_id, col::global_id),
                      column("first_name", &Employee::first_name),
                      column("last_name", &Employee::last_name),
                      column("pin_hash", &Employee::pin_hash),
                      column("pin_salt", &Employee::pin_salt),
                      column("role", &Employee::role),
                      column("is_active", &Employee::is_active),
                      column("created_at", &Employee::created_at, col::stamp)};
  }
};

// What describes an item: the columns of its row that every intake takes in
// (a new item, a pledge, a buy's line) and an edit may change, listed once
// here as (member, type): the description itself, then its details. The row
// and the intake structs splice the members in with
// CORVANCE_ITEM_DESCRIPTION_MEMBERS instead of holding an ItemDescription, so
// each keeps its own flat designated initialisers
// (`Item{.description = "Ring", .status = ...}`); a struct that lists other
// members between the two declares `description` itself and splices
// CORVANCE_ITEM_DETAIL_MEMBERS. columns_of and copy work on any of them.
#define CORVANCE_ITEM_DETAILS(X)                             \
  X(category, std::optional<::corvance::db::ItemCategory>)   \
  X(serial_number, std::optional<std::string>)               \
  X(sub_category, std::optional<std::string>)                \
  X(sub_category_2, std::optional<std::string>)              \
  X(sub_category_3, std::optional<std::string>)              \
  X(brand, std::optional<std::string>)                       \
  X(model, std::optional<std::string>)                       \
  X(condition, std::optional<::corvance::db::ItemCondition>) \
  X(weight_grams, std::optional<::corvance::Decimal>)        \
  X(purity, std::optional<::corvance::Decimal>)              \
  X(metal, std::optional<std::string>)
#define CORVANCE_ITEM_DESCRIPTION(X) X(description, std::string) CORVANCE_ITEM_DETAILS(X)

#define CORVANCE_ITEM_DESCRIPTION_MEMBER(name, type) type name{};
#define CORVANCE_ITEM_DESCRIPTION_MEMBERS CORVANCE_ITEM_DESCRIPTION(CORVANCE_ITEM_DESCRIPTION_MEMBER)
#define CORVANCE_ITEM_DETAIL_MEMBERS CORVANCE_ITEM_DETAILS(CORVANCE_ITEM_DESCRIPTION_MEMBER)

struct ItemDescription {
  CORVANCE_ITEM_DESCRIPTION_MEMBERS

#define CORVANCE_ITEM_DESCRIPTION_COLUMN(name, type) std::tuple{column(#name, &Row::name)},
  // The description's column entries of a row that splices it in.
  template <class Row>
  static constexpr auto columns_of() {
    return std::tuple_cat(CORVANCE_ITEM_DESCRIPTION(CORVANCE_ITEM_DESCRIPTION_COLUMN) std::tuple<>{});
  }
#undef CORVANCE_ITEM_DESCRIPTION_COLUMN

#define CORVANCE_ITEM_DESCRIPTION_COPY(name, type) to.name = from.name;
  // Member by member, between any two structs that splice it in.
  template <class From, class To>
  static void copy(const From& from, To& to) {
    CORVANCE_ITEM_DESCRIPTION(CORVANCE_ITEM_DESCRIPTION_COPY)
  }
#undef CORVANCE_ITEM_DESCRIPTION_COPY
};

struct Item {
  static constexpr std::string_view table = "items";
  long long id = 0;
  std::string global_id{};
  std::optional<std::string> origin_store{};
  std::optional<std::string> import_ref{};
  CORVANCE_ITEM_DESCRIPTION_MEMBERS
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
  static constexpr auto columns() {
    return std::tuple_cat(
        std::tuple{column("id", &Item::id, col::serial),
                   column("global_id", &Item::global_id, col::global_id),
                   column("origin_store", &Item::origin_store, col::uuid),
                   column("import_ref", &Item::import_ref)},
        ItemDescription::columns_of<Item>(),
        std::tuple{column("ai_description", &Item::ai_description),
                   column("photo_paths", &Item::photo_paths),
                   column("cost_basis", &Item::cost_basis),
                   column("asking_price", &Item::asking_price),
                   column("quantity", &Item::quantity),
                   column("is_stackable", &Item::is_stackable),
                   column("shelf_location", &Item::shelf_location),
                   column("notes", &Item::notes),
                   column("status", &Item::status),
                   column("hold_until", &Item::hold_until),
                   column("police_hold_until", &Item::police_hold_until),
                   column("police_hold_reason", &Item::police_hold_reason),
                   column("resale_hold_until", &Item::resale_hold_until),
                   column("firearm_manufacturer", &Item::firearm_manufacturer),
                   column("firearm_importer", &Item::firearm_importer),
                   column("firearm_model", &Item::firearm_model),
                   column("firearm_type", &Item::firearm_type),
                   column("firearm_caliber", &Item::firearm_caliber),
                   column("ebay_listing_id", &Item::ebay_listing_id),
                   column("acquired_at", &Item::acquired_at, col::stamp),
                   column("updated_at", &Item::updated_at, col::updated_at)});
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &ItemPhoto::id, col::serial),
                      column("item_id", &ItemPhoto::item_id),
                      column("content_type", &ItemPhoto::content_type),
                      column("filename", &ItemPhoto::filename),
                      column("byte_size", &ItemPhoto::byte_size),
                      column("image_data", &ItemPhoto::image_data, col::bytea),
                      column("created_at", &ItemPhoto::created_at, col::stamp)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &EbayListing::id, col::serial),
                      column("item_id", &EbayListing::item_id),
                      column("title", &EbayListing::title),
                      column("ebay_category", &EbayListing::ebay_category),
                      column("condition", &EbayListing::condition),
                      column("description", &EbayListing::description),
                      column("item_specifics", &EbayListing::item_specifics),
                      column("keywords", &EbayListing::keywords),
                      column("suggested_price", &EbayListing::suggested_price),
                      column("ai_model", &EbayListing::ai_model),
                      column("status", &EbayListing::status),
                      column("ebay_item_id", &EbayListing::ebay_item_id),
                      column("created_at", &EbayListing::created_at, col::stamp),
                      column("updated_at", &EbayListing::updated_at, col::updated_at),
                      column("published_at", &EbayListing::published_at)};
  }
};

struct SpotPrice {
  static constexpr std::string_view table = "spot_prices";
  long long id = 0;
  Metal metal{};
  Decimal price_per_troy_oz{};
  std::optional<Timestamp> fetched_at{};
  static constexpr auto columns() {
    return std::tuple{column("id", &SpotPrice::id, col::serial),
                      column("metal", &SpotPrice::metal),
                      column("price_per_troy_oz", &SpotPrice::price_per_troy_oz),
                      column("fetched_at", &SpotPrice::fetched_at, col::stamp)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Transaction::id, col::serial),
                      column("global_id", &Transaction::global_id, col::global_id),
                      column("type", &Transaction::type),
                      column("customer_id", &Transaction::customer_id),
                      column("item_id", &Transaction::item_id),
                      column("employee_id", &Transaction::employee_id),
                      column("amount", &Transaction::amount),
                      column("tender_type", &Transaction::tender_type),
                      column("drawer_session_id", &Transaction::drawer_session_id),
                      column("ticket_id", &Transaction::ticket_id),
                      column("tax_amount", &Transaction::tax_amount),
                      column("tax_rate", &Transaction::tax_rate),
                      column("tax_eaten", &Transaction::tax_eaten),
                      column("tax_exempt", &Transaction::tax_exempt),
                      column("tax_exempt_reason", &Transaction::tax_exempt_reason),
                      column("quantity", &Transaction::quantity),
                      column("original_transaction_id", &Transaction::original_transaction_id),
                      column("notes", &Transaction::notes),
                      column("created_at", &Transaction::created_at, col::stamp)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Loan::id, col::serial),
                      column("global_id", &Loan::global_id, col::global_id),
                      column("import_ref", &Loan::import_ref),
                      column("customer_id", &Loan::customer_id),
                      column("item_id", &Loan::item_id),
                      column("principal", &Loan::principal),
                      column("interest_rate", &Loan::interest_rate),
                      column("storage_fee", &Loan::storage_fee),
                      column("usage_fee", &Loan::usage_fee),
                      column("opened_at", &Loan::opened_at, col::stamp),
                      column("due_at", &Loan::due_at),
                      column("status", &Loan::status),
                      column("renewal_count", &Loan::renewal_count),
                      column("redeemed_at", &Loan::redeemed_at),
                      column("forfeited_at", &Loan::forfeited_at),
                      column("amount_paid", &Loan::amount_paid),
                      column("is_vehicle", &Loan::is_vehicle),
                      column("vehicle_make", &Loan::vehicle_make),
                      column("vehicle_model", &Loan::vehicle_model),
                      column("vehicle_color", &Loan::vehicle_color),
                      column("vehicle_vin", &Loan::vehicle_vin),
                      column("vehicle_plate", &Loan::vehicle_plate)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &LoanEvent::id, col::serial),
                      column("global_id", &LoanEvent::global_id, col::global_id),
                      column("loan_id", &LoanEvent::loan_id),
                      column("event_type", &LoanEvent::event_type),
                      column("amount", &LoanEvent::amount),
                      column("occurred_at", &LoanEvent::occurred_at, col::stamp),
                      column("notes", &LoanEvent::notes),
                      column("payment_type", &LoanEvent::payment_type)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Register::id, col::serial),
                      column("global_id", &Register::global_id, col::global_id),
                      column("name", &Register::name),
                      column("active", &Register::active),
                      column("printer_ip", &Register::printer_ip),
                      column("printer_port", &Register::printer_port),
                      column("location", &Register::location),
                      column("notes", &Register::notes),
                      column("created_at", &Register::created_at, col::stamp)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &CashDrawerSession::id, col::serial),
                      column("global_id", &CashDrawerSession::global_id, col::global_id),
                      column("register_id", &CashDrawerSession::register_id),
                      column("employee_id", &CashDrawerSession::employee_id),
                      column("closed_by_id", &CashDrawerSession::closed_by_id),
                      column("opened_at", &CashDrawerSession::opened_at, col::stamp),
                      column("closed_at", &CashDrawerSession::closed_at),
                      column("opening_amount", &CashDrawerSession::opening_amount),
                      column("closing_amount", &CashDrawerSession::closing_amount),
                      column("expected_amount", &CashDrawerSession::expected_amount),
                      column("count_breakdown", &CashDrawerSession::count_breakdown),
                      column("notes", &CashDrawerSession::notes)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &DrawerEvent::id, col::serial),
                      column("global_id", &DrawerEvent::global_id, col::global_id),
                      column("session_id", &DrawerEvent::session_id),
                      column("employee_id", &DrawerEvent::employee_id),
                      column("event_type", &DrawerEvent::event_type),
                      column("amount", &DrawerEvent::amount),
                      column("reason", &DrawerEvent::reason),
                      column("created_at", &DrawerEvent::created_at, col::stamp)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &TimeClockEntry::id, col::serial),
                      column("employee_id", &TimeClockEntry::employee_id),
                      column("clock_in", &TimeClockEntry::clock_in, col::stamp),
                      column("clock_out", &TimeClockEntry::clock_out),
                      column("notes", &TimeClockEntry::notes),
                      column("edited_by_id", &TimeClockEntry::edited_by_id),
                      column("edit_reason", &TimeClockEntry::edit_reason)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &WantListEntry::id, col::serial),
                      column("global_id", &WantListEntry::global_id, col::global_id),
                      column("customer_id", &WantListEntry::customer_id),
                      column("employee_id", &WantListEntry::employee_id),
                      column("description", &WantListEntry::description),
                      column("category", &WantListEntry::category),
                      column("max_price", &WantListEntry::max_price),
                      column("notes", &WantListEntry::notes),
                      column("status", &WantListEntry::status),
                      column("created_at", &WantListEntry::created_at, col::stamp),
                      column("fulfilled_at", &WantListEntry::fulfilled_at),
                      column("last_notified_at", &WantListEntry::last_notified_at)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &Layaway::id, col::serial),
                      column("global_id", &Layaway::global_id, col::global_id),
                      column("customer_id", &Layaway::customer_id),
                      column("item_id", &Layaway::item_id),
                      column("employee_id", &Layaway::employee_id),
                      column("total_price", &Layaway::total_price),
                      column("deposit", &Layaway::deposit),
                      column("amount_paid", &Layaway::amount_paid),
                      column("status", &Layaway::status),
                      column("opened_at", &Layaway::opened_at, col::stamp),
                      column("due_at", &Layaway::due_at),
                      column("completed_at", &Layaway::completed_at),
                      column("picked_up_at", &Layaway::picked_up_at),
                      column("cancelled_at", &Layaway::cancelled_at),
                      column("notes", &Layaway::notes)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &LayawayPayment::id, col::serial),
                      column("global_id", &LayawayPayment::global_id, col::global_id),
                      column("layaway_id", &LayawayPayment::layaway_id),
                      column("employee_id", &LayawayPayment::employee_id),
                      column("amount", &LayawayPayment::amount),
                      column("paid_at", &LayawayPayment::paid_at, col::stamp),
                      column("notes", &LayawayPayment::notes)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &StoreCreditEntry::id, col::serial),
                      column("global_id", &StoreCreditEntry::global_id, col::global_id),
                      column("customer_id", &StoreCreditEntry::customer_id),
                      column("employee_id", &StoreCreditEntry::employee_id),
                      column("amount", &StoreCreditEntry::amount),
                      column("reason", &StoreCreditEntry::reason),
                      column("notes", &StoreCreditEntry::notes),
                      column("transaction_id", &StoreCreditEntry::transaction_id),
                      column("created_at", &StoreCreditEntry::created_at, col::stamp)};
  }
};

struct Setting {
  static constexpr std::string_view table = "settings";
  std::string key{};
  std::optional<std::string> value{};
  std::optional<Timestamp> updated_at{};
  static constexpr auto columns() {
    return std::tuple{column("key", &Setting::key, col::key),
                      column("value", &Setting::value),
                      column("updated_at", &Setting::updated_at, col::updated_at)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &SmsMessage::id, col::serial),
                      column("customer_id", &SmsMessage::customer_id),
                      column("loan_id", &SmsMessage::loan_id),
                      column("layaway_id", &SmsMessage::layaway_id),
                      column("to_number", &SmsMessage::to_number),
                      column("body", &SmsMessage::body),
                      column("kind", &SmsMessage::kind),
                      column("status", &SmsMessage::status),
                      column("provider_sid", &SmsMessage::provider_sid),
                      column("error_code", &SmsMessage::error_code),
                      column("delivery_checked_at", &SmsMessage::delivery_checked_at),
                      column("error", &SmsMessage::error),
                      column("created_at", &SmsMessage::created_at, col::stamp),
                      column("sent_at", &SmsMessage::sent_at)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &FirearmADEvent::id, col::serial),
                      column("item_id", &FirearmADEvent::item_id),
                      column("event_type", &FirearmADEvent::event_type),
                      column("occurred_at", &FirearmADEvent::occurred_at),
                      column("recorded_at", &FirearmADEvent::recorded_at, col::stamp),
                      column("source_name", &FirearmADEvent::source_name),
                      column("source_address", &FirearmADEvent::source_address),
                      column("source_ffl", &FirearmADEvent::source_ffl),
                      column("transferee_name", &FirearmADEvent::transferee_name),
                      column("transferee_address", &FirearmADEvent::transferee_address),
                      column("transferee_ffl", &FirearmADEvent::transferee_ffl),
                      column("form_4473_serial", &FirearmADEvent::form_4473_serial),
                      column("nics_reference", &FirearmADEvent::nics_reference),
                      column("corrects_event_id", &FirearmADEvent::corrects_event_id),
                      column("employee_id", &FirearmADEvent::employee_id),
                      column("notes", &FirearmADEvent::notes)};
  }
};

struct LeadsReport {
  static constexpr std::string_view table = "leads_reports";
  long long id = 0;
  std::optional<Timestamp> reported_at{};
  std::optional<std::string> filename{};
  std::optional<std::string> transaction_ids{};
  std::optional<LeadsReportStatus> status = LeadsReportStatus::pending;
  std::optional<std::string> notes{};
  static constexpr auto columns() {
    return std::tuple{column("id", &LeadsReport::id, col::serial),
                      column("reported_at", &LeadsReport::reported_at, col::stamp),
                      column("filename", &LeadsReport::filename),
                      column("transaction_ids", &LeadsReport::transaction_ids),
                      column("status", &LeadsReport::status),
                      column("notes", &LeadsReport::notes)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &CustomerDocument::id, col::serial),
                      column("customer_id", &CustomerDocument::customer_id),
                      column("transaction_id", &CustomerDocument::transaction_id),
                      column("employee_id", &CustomerDocument::employee_id),
                      column("doc_type", &CustomerDocument::doc_type),
                      column("content_type", &CustomerDocument::content_type),
                      column("filename", &CustomerDocument::filename),
                      column("byte_size", &CustomerDocument::byte_size),
                      column("image_data", &CustomerDocument::image_data, col::bytea),
                      column("encrypted", &CustomerDocument::encrypted),
                      column("captured_at", &CustomerDocument::captured_at, col::stamp),
                      column("purged_at", &CustomerDocument::purged_at),
                      column("notes", &CustomerDocument::notes)};
  }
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
  static constexpr auto columns() {
    return std::tuple{column("id", &AuditLog::id, col::serial),
                      column("occurred_at", &AuditLog::occurred_at, col::stamp),
                      column("employee_id", &AuditLog::employee_id),
                      column("action", &AuditLog::action),
                      column("entity_type", &AuditLog::entity_type),
                      column("entity_id", &AuditLog::entity_id),
                      column("detail", &AuditLog::detail),
                      column("ip_address", &AuditLog::ip_address)};
  }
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

// read_row / read_rows (db/row.h) take every row above.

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

// ---- Inserts that travel with the session's next exchange (see
// Session::defer): the program-side defaults (the global_id among them) are
// filled in `row` at once; read the stored row from the result.

std::shared_ptr<const Deferred> insert_later(Session& s, Item& row, const std::vector<IdOf>& ids = {});
std::shared_ptr<const Deferred> insert_later(Session& s, Loan& row, const std::vector<IdOf>& ids = {});
std::shared_ptr<const Deferred> insert_later(Session& s, LoanEvent& row, const std::vector<IdOf>& ids = {});
std::shared_ptr<const Deferred> insert_later(Session& s, Transaction& row,
                                             const std::vector<IdOf>& ids = {});

// A check every money row passes just before it is written, by insert and
// insert_later alike, so that no writer can leave out a rule the drawer
// sets on the rows stamped with its sessions. The drawer repository sets it
// once; it throws to refuse the row, and nothing is written then.
using TransactionCheck = void (*)(Session& s, const Transaction& row);
void set_transaction_check(TransactionCheck check);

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

// An edit of a row read earlier (`before`): only the columns whose values
// `after` changed are written, so overlapping edits of one row keep each
// other's other columns; updated_at moves to now when any was. False, and
// nothing written, when none was.
bool update_changed(Session& s, const Item& before, const Item& after);

}  // namespace corvance::db
