#include "db/schema.h"

#include "core/errors.h"
#include "core/uuid.h"

namespace corvance::db {

namespace {

int req_int(const Field& f) { return f.int32(); }

std::optional<int> opt_int(const Field& f) {
  if (f.is_null()) return std::nullopt;
  return f.int32();
}

// The insert default of every global_id column: a fresh random UUID, drawn
// per row, unless the row already names itself.
void fill_global_id(std::string& global_id) {
  if (global_id.empty()) global_id = uuid4();
}

template <class T>
T first_row(const Result& res) {
  return read_row<T>(res.at(0));
}

}  // namespace

// ---- customers

void from_row(const Row& r, Customer& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.origin_store = r["origin_store"].opt_str();
  out.import_ref = r["import_ref"].opt_str();
  out.first_name = r["first_name"].text();
  out.last_name = r["last_name"].text();
  out.address = r["address"].opt_str();
  out.city = r["city"].opt_str();
  out.state = r["state"].opt_str();
  out.zip_code = r["zip_code"].opt_str();
  out.date_of_birth = r["date_of_birth"].opt_timestamp();
  out.id_type = r["id_type"].opt_enum<IDType>();
  out.id_number = r["id_number"].opt_str();
  out.id_state = r["id_state"].opt_str();
  out.phone = r["phone"].opt_str();
  out.email = r["email"].opt_str();
  out.photo_path = r["photo_path"].opt_str();
  out.thumbprint_path = r["thumbprint_path"].opt_str();
  out.notes = r["notes"].opt_str();
  out.is_banned = r["is_banned"].opt_bool();
  out.is_vip = r["is_vip"].boolean();
  out.sms_opt_out = r["sms_opt_out"].boolean();
  out.sms_consent_at = r["sms_consent_at"].opt_timestamp();
  out.sms_consent_by_id = r["sms_consent_by_id"].opt_int64();
  out.sms_consent_method = r["sms_consent_method"].opt_str();
  out.sms_consent_phone = r["sms_consent_phone"].opt_str();
  out.is_system = r["is_system"].boolean();
  out.created_at = r["created_at"].opt_timestamp();
  out.updated_at = r["updated_at"].opt_timestamp();
}

constexpr std::string_view kInsertCustomer =
    "INSERT INTO customers (global_id, origin_store, import_ref, first_name, last_name, "
    "address, city, state, zip_code, date_of_birth, id_type, id_number, id_state, phone, "
    "email, photo_path, thumbprint_path, notes, is_banned, is_vip, sms_opt_out, "
    "sms_consent_at, sms_consent_by_id, sms_consent_method, sms_consent_phone, is_system, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28) "
    "RETURNING *";

Customer insert(Session& s, Customer row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  if (!row.updated_at) row.updated_at = now;
  const Params params{to_param(row.global_id),
                      to_param(row.origin_store),
                      to_param(row.import_ref),
                      to_param(row.first_name),
                      to_param(row.last_name),
                      to_param(row.address),
                      to_param(row.city),
                      to_param(row.state),
                      to_param(row.zip_code),
                      to_param(row.date_of_birth),
                      to_param(row.id_type),
                      to_param(row.id_number),
                      to_param(row.id_state),
                      to_param(row.phone),
                      to_param(row.email),
                      to_param(row.photo_path),
                      to_param(row.thumbprint_path),
                      to_param(row.notes),
                      to_param(row.is_banned),
                      to_param(row.is_vip),
                      to_param(row.sms_opt_out),
                      to_param(row.sms_consent_at),
                      to_param(row.sms_consent_by_id),
                      to_param(row.sms_consent_method),
                      to_param(row.sms_consent_phone),
                      to_param(row.is_system),
                      to_param(row.created_at),
                      to_param(row.updated_at)};
  return first_row<Customer>(s.exec(kInsertCustomer, params));
}

constexpr std::string_view kUpdateCustomer =
    "UPDATE customers SET origin_store = $2::uuid, import_ref = $3::text, first_name = "
    "$4::text, last_name = $5::text, address = $6::text, city = $7::text, state = $8::text, "
    "zip_code = $9::text, date_of_birth = $10::timestamp, id_type = $11::idtype, id_number "
    "= $12::text, id_state = $13::text, phone = $14::text, email = $15::text, photo_path = "
    "$16::text, thumbprint_path = $17::text, notes = $18::text, is_banned = $19::boolean, "
    "is_vip = $20::boolean, sms_opt_out = $21::boolean, sms_consent_at = $22::timestamp, "
    "sms_consent_by_id = $23::integer, sms_consent_method = $24::text, sms_consent_phone = "
    "$25::text, is_system = $26::boolean, created_at = COALESCE($27::timestamp, "
    "created_at), updated_at = CASE WHEN ROW(origin_store, import_ref, first_name, "
    "last_name, address, city, state, zip_code, date_of_birth, id_type, id_number, "
    "id_state, phone, email, photo_path, thumbprint_path, notes, is_banned, is_vip, "
    "sms_opt_out, sms_consent_at, sms_consent_by_id, sms_consent_method, sms_consent_phone, "
    "is_system) IS DISTINCT FROM ROW($2::uuid, $3::text, $4::text, $5::text, $6::text, "
    "$7::text, $8::text, $9::text, $10::timestamp, $11::idtype, $12::text, $13::text, "
    "$14::text, $15::text, $16::text, $17::text, $18::text, $19::boolean, $20::boolean, "
    "$21::boolean, $22::timestamp, $23::integer, $24::text, $25::text, $26::boolean) THEN "
    "$28::timestamp ELSE updated_at END WHERE id = $1 RETURNING *";

Customer update(Session& s, const Customer& row) {
  const Params params{to_param(row.id),
                      to_param(row.origin_store),
                      to_param(row.import_ref),
                      to_param(row.first_name),
                      to_param(row.last_name),
                      to_param(row.address),
                      to_param(row.city),
                      to_param(row.state),
                      to_param(row.zip_code),
                      to_param(row.date_of_birth),
                      to_param(row.id_type),
                      to_param(row.id_number),
                      to_param(row.id_state),
                      to_param(row.phone),
                      to_param(row.email),
                      to_param(row.photo_path),
                      to_param(row.thumbprint_path),
                      to_param(row.notes),
                      to_param(row.is_banned),
                      to_param(row.is_vip),
                      to_param(row.sms_opt_out),
                      to_param(row.sms_consent_at),
                      to_param(row.sms_consent_by_id),
                      to_param(row.sms_consent_method),
                      to_param(row.sms_consent_phone),
                      to_param(row.is_system),
                      to_param(row.created_at),
                      to_param(utc_now())};
  Result res = s.exec(kUpdateCustomer, params);
  if (res.empty()) throw NotFound("The customer was not found.");
  return read_row<Customer>(res[0]);
}

// ---- employees

void from_row(const Row& r, Employee& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.first_name = r["first_name"].text();
  out.last_name = r["last_name"].text();
  out.pin_hash = r["pin_hash"].text();
  out.pin_salt = r["pin_salt"].opt_str();
  out.role = r["role"].as_enum<EmployeeRole>();
  out.is_active = r["is_active"].opt_bool();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertEmployee =
    "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, "
    "is_active, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING *";

Employee insert(Session& s, Employee row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.global_id), to_param(row.first_name), to_param(row.last_name),
                      to_param(row.pin_hash),  to_param(row.pin_salt),   to_param(row.role),
                      to_param(row.is_active), to_param(row.created_at)};
  return first_row<Employee>(s.exec(kInsertEmployee, params));
}

constexpr std::string_view kUpdateEmployee =
    "UPDATE employees SET first_name = $2::text, last_name = $3::text, pin_hash = $4::text, "
    "pin_salt = $5::text, role = $6::employeerole, is_active = $7::boolean, created_at = "
    "COALESCE($8::timestamp, created_at) WHERE id = $1 RETURNING *";

Employee update(Session& s, const Employee& row) {
  const Params params{to_param(row.id),        to_param(row.first_name), to_param(row.last_name),
                      to_param(row.pin_hash),  to_param(row.pin_salt),   to_param(row.role),
                      to_param(row.is_active), to_param(row.created_at)};
  Result res = s.exec(kUpdateEmployee, params);
  if (res.empty()) throw NotFound("The employee was not found.");
  return read_row<Employee>(res[0]);
}

// ---- items

void from_row(const Row& r, Item& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.origin_store = r["origin_store"].opt_str();
  out.import_ref = r["import_ref"].opt_str();
  out.description = r["description"].text();
  out.category = r["category"].opt_enum<ItemCategory>();
  out.serial_number = r["serial_number"].opt_str();
  out.sub_category = r["sub_category"].opt_str();
  out.sub_category_2 = r["sub_category_2"].opt_str();
  out.sub_category_3 = r["sub_category_3"].opt_str();
  out.brand = r["brand"].opt_str();
  out.model = r["model"].opt_str();
  out.condition = r["condition"].opt_enum<ItemCondition>();
  out.weight_grams = r["weight_grams"].opt_decimal();
  out.purity = r["purity"].opt_decimal();
  out.metal = r["metal"].opt_str();
  out.ai_description = r["ai_description"].opt_str();
  out.photo_paths = r["photo_paths"].opt_str();
  out.cost_basis = r["cost_basis"].opt_decimal();
  out.asking_price = r["asking_price"].opt_decimal();
  out.quantity = req_int(r["quantity"]);
  out.is_stackable = r["is_stackable"].boolean();
  out.shelf_location = r["shelf_location"].opt_str();
  out.notes = r["notes"].opt_str();
  out.status = r["status"].opt_enum<ItemStatus>();
  out.hold_until = r["hold_until"].opt_timestamp();
  out.police_hold_until = r["police_hold_until"].opt_timestamp();
  out.police_hold_reason = r["police_hold_reason"].opt_str();
  out.resale_hold_until = r["resale_hold_until"].opt_timestamp();
  out.firearm_manufacturer = r["firearm_manufacturer"].opt_str();
  out.firearm_importer = r["firearm_importer"].opt_str();
  out.firearm_model = r["firearm_model"].opt_str();
  out.firearm_type = r["firearm_type"].opt_str();
  out.firearm_caliber = r["firearm_caliber"].opt_str();
  out.ebay_listing_id = r["ebay_listing_id"].opt_str();
  out.acquired_at = r["acquired_at"].opt_timestamp();
  out.updated_at = r["updated_at"].opt_timestamp();
}

constexpr std::string_view kInsertItem =
    "INSERT INTO items (global_id, origin_store, import_ref, description, category, "
    "serial_number, sub_category, sub_category_2, sub_category_3, brand, model, condition, "
    "weight_grams, purity, metal, ai_description, photo_paths, cost_basis, asking_price, "
    "quantity, is_stackable, shelf_location, notes, status, hold_until, police_hold_until, "
    "police_hold_reason, resale_hold_until, firearm_manufacturer, firearm_importer, "
    "firearm_model, firearm_type, firearm_caliber, ebay_listing_id, acquired_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, "
    "$33, $34, $35, $36) RETURNING *";

Item insert(Session& s, Item row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.acquired_at) row.acquired_at = now;
  if (!row.updated_at) row.updated_at = now;
  const Params params{to_param(row.global_id),
                      to_param(row.origin_store),
                      to_param(row.import_ref),
                      to_param(row.description),
                      to_param(row.category),
                      to_param(row.serial_number),
                      to_param(row.sub_category),
                      to_param(row.sub_category_2),
                      to_param(row.sub_category_3),
                      to_param(row.brand),
                      to_param(row.model),
                      to_param(row.condition),
                      to_param(row.weight_grams),
                      to_param(row.purity),
                      to_param(row.metal),
                      to_param(row.ai_description),
                      to_param(row.photo_paths),
                      to_param(row.cost_basis),
                      to_param(row.asking_price),
                      to_param(row.quantity),
                      to_param(row.is_stackable),
                      to_param(row.shelf_location),
                      to_param(row.notes),
                      to_param(row.status),
                      to_param(row.hold_until),
                      to_param(row.police_hold_until),
                      to_param(row.police_hold_reason),
                      to_param(row.resale_hold_until),
                      to_param(row.firearm_manufacturer),
                      to_param(row.firearm_importer),
                      to_param(row.firearm_model),
                      to_param(row.firearm_type),
                      to_param(row.firearm_caliber),
                      to_param(row.ebay_listing_id),
                      to_param(row.acquired_at),
                      to_param(row.updated_at)};
  return first_row<Item>(s.exec(kInsertItem, params));
}

constexpr std::string_view kUpdateItem =
    "UPDATE items SET origin_store = $2::uuid, import_ref = $3::text, description = "
    "$4::text, category = $5::itemcategory, serial_number = $6::text, sub_category = "
    "$7::text, sub_category_2 = $8::text, sub_category_3 = $9::text, brand = $10::text, "
    "model = $11::text, condition = $12::itemcondition, weight_grams = $13::numeric, purity "
    "= $14::numeric, metal = $15::text, ai_description = $16::text, photo_paths = "
    "$17::text, cost_basis = $18::numeric, asking_price = $19::numeric, quantity = "
    "$20::integer, is_stackable = $21::boolean, shelf_location = $22::text, notes = "
    "$23::text, status = $24::itemstatus, hold_until = $25::timestamp, police_hold_until = "
    "$26::timestamp, police_hold_reason = $27::text, resale_hold_until = $28::timestamp, "
    "firearm_manufacturer = $29::text, firearm_importer = $30::text, firearm_model = "
    "$31::text, firearm_type = $32::text, firearm_caliber = $33::text, ebay_listing_id = "
    "$34::text, acquired_at = COALESCE($35::timestamp, acquired_at), updated_at = CASE WHEN "
    "ROW(origin_store, import_ref, description, category, serial_number, sub_category, "
    "sub_category_2, sub_category_3, brand, model, condition, weight_grams, purity, metal, "
    "ai_description, photo_paths, cost_basis, asking_price, quantity, is_stackable, "
    "shelf_location, notes, status, hold_until, police_hold_until, police_hold_reason, "
    "resale_hold_until, firearm_manufacturer, firearm_importer, firearm_model, "
    "firearm_type, firearm_caliber, ebay_listing_id) IS DISTINCT FROM ROW($2::uuid, "
    "$3::text, $4::text, $5::itemcategory, $6::text, $7::text, $8::text, $9::text, "
    "$10::text, $11::text, $12::itemcondition, $13::numeric, $14::numeric, $15::text, "
    "$16::text, $17::text, $18::numeric, $19::numeric, $20::integer, $21::boolean, "
    "$22::text, $23::text, $24::itemstatus, $25::timestamp, $26::timestamp, $27::text, "
    "$28::timestamp, $29::text, $30::text, $31::text, $32::text, $33::text, $34::text) THEN "
    "$36::timestamp ELSE updated_at END WHERE id = $1 RETURNING *";

Item update(Session& s, const Item& row) {
  const Params params{to_param(row.id),
                      to_param(row.origin_store),
                      to_param(row.import_ref),
                      to_param(row.description),
                      to_param(row.category),
                      to_param(row.serial_number),
                      to_param(row.sub_category),
                      to_param(row.sub_category_2),
                      to_param(row.sub_category_3),
                      to_param(row.brand),
                      to_param(row.model),
                      to_param(row.condition),
                      to_param(row.weight_grams),
                      to_param(row.purity),
                      to_param(row.metal),
                      to_param(row.ai_description),
                      to_param(row.photo_paths),
                      to_param(row.cost_basis),
                      to_param(row.asking_price),
                      to_param(row.quantity),
                      to_param(row.is_stackable),
                      to_param(row.shelf_location),
                      to_param(row.notes),
                      to_param(row.status),
                      to_param(row.hold_until),
                      to_param(row.police_hold_until),
                      to_param(row.police_hold_reason),
                      to_param(row.resale_hold_until),
                      to_param(row.firearm_manufacturer),
                      to_param(row.firearm_importer),
                      to_param(row.firearm_model),
                      to_param(row.firearm_type),
                      to_param(row.firearm_caliber),
                      to_param(row.ebay_listing_id),
                      to_param(row.acquired_at),
                      to_param(utc_now())};
  Result res = s.exec(kUpdateItem, params);
  if (res.empty()) throw NotFound("The item was not found.");
  return read_row<Item>(res[0]);
}

// ---- item_photos

void from_row(const Row& r, ItemPhoto& out) {
  out.id = r["id"].int64();
  out.item_id = r["item_id"].int64();
  out.content_type = r["content_type"].text();
  out.filename = r["filename"].opt_str();
  out.byte_size = opt_int(r["byte_size"]);
  out.image_data = r["image_data"].bytes();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertItemPhoto =
    "INSERT INTO item_photos (item_id, content_type, filename, byte_size, image_data, "
    "created_at) VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";

ItemPhoto insert(Session& s, ItemPhoto row) {
  const Timestamp now = utc_now();
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.item_id),
                      to_param(row.content_type),
                      to_param(row.filename),
                      to_param(row.byte_size),
                      to_param(Bytes{std::move(row.image_data)}),
                      to_param(row.created_at)};
  return first_row<ItemPhoto>(s.exec(kInsertItemPhoto, params));
}

// ---- ebay_listings

void from_row(const Row& r, EbayListing& out) {
  out.id = r["id"].int64();
  out.item_id = r["item_id"].int64();
  out.title = r["title"].opt_str();
  out.ebay_category = r["ebay_category"].opt_str();
  out.condition = r["condition"].opt_str();
  out.description = r["description"].opt_str();
  out.item_specifics = r["item_specifics"].opt_str();
  out.keywords = r["keywords"].opt_str();
  out.suggested_price = r["suggested_price"].opt_decimal();
  out.ai_model = r["ai_model"].opt_str();
  out.status = r["status"].opt_str();
  out.ebay_item_id = r["ebay_item_id"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
  out.updated_at = r["updated_at"].opt_timestamp();
  out.published_at = r["published_at"].opt_timestamp();
}

constexpr std::string_view kInsertEbayListing =
    "INSERT INTO ebay_listings (item_id, title, ebay_category, condition, description, "
    "item_specifics, keywords, suggested_price, ai_model, status, ebay_item_id, created_at, "
    "updated_at, published_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14) RETURNING *";

EbayListing insert(Session& s, EbayListing row) {
  const Timestamp now = utc_now();
  if (!row.created_at) row.created_at = now;
  if (!row.updated_at) row.updated_at = now;
  const Params params{
      to_param(row.item_id),    to_param(row.title),           to_param(row.ebay_category),
      to_param(row.condition),  to_param(row.description),     to_param(row.item_specifics),
      to_param(row.keywords),   to_param(row.suggested_price), to_param(row.ai_model),
      to_param(row.status),     to_param(row.ebay_item_id),    to_param(row.created_at),
      to_param(row.updated_at), to_param(row.published_at)};
  return first_row<EbayListing>(s.exec(kInsertEbayListing, params));
}

constexpr std::string_view kUpdateEbayListing =
    "UPDATE ebay_listings SET item_id = $2::integer, title = $3::text, ebay_category = "
    "$4::text, condition = $5::text, description = $6::text, item_specifics = $7::text, "
    "keywords = $8::text, suggested_price = $9::numeric, ai_model = $10::text, status = "
    "$11::text, ebay_item_id = $12::text, created_at = COALESCE($13::timestamp, "
    "created_at), published_at = $14::timestamp, updated_at = CASE WHEN ROW(item_id, title, "
    "ebay_category, condition, description, item_specifics, keywords, suggested_price, "
    "ai_model, status, ebay_item_id, published_at) IS DISTINCT FROM ROW($2::integer, "
    "$3::text, $4::text, $5::text, $6::text, $7::text, $8::text, $9::numeric, $10::text, "
    "$11::text, $12::text, $14::timestamp) THEN $15::timestamp ELSE updated_at END WHERE id "
    "= $1 RETURNING *";

EbayListing update(Session& s, const EbayListing& row) {
  const Params params{to_param(row.id),
                      to_param(row.item_id),
                      to_param(row.title),
                      to_param(row.ebay_category),
                      to_param(row.condition),
                      to_param(row.description),
                      to_param(row.item_specifics),
                      to_param(row.keywords),
                      to_param(row.suggested_price),
                      to_param(row.ai_model),
                      to_param(row.status),
                      to_param(row.ebay_item_id),
                      to_param(row.created_at),
                      to_param(row.published_at),
                      to_param(utc_now())};
  Result res = s.exec(kUpdateEbayListing, params);
  if (res.empty()) throw NotFound("The listing was not found.");
  return read_row<EbayListing>(res[0]);
}

// ---- spot_prices

void from_row(const Row& r, SpotPrice& out) {
  out.id = r["id"].int64();
  out.metal = r["metal"].as_enum<Metal>();
  out.price_per_troy_oz = r["price_per_troy_oz"].decimal();
  out.fetched_at = r["fetched_at"].opt_timestamp();
}

constexpr std::string_view kInsertSpotPrice =
    "INSERT INTO spot_prices (metal, price_per_troy_oz, fetched_at) VALUES ($1, $2, $3) "
    "RETURNING *";

SpotPrice insert(Session& s, SpotPrice row) {
  const Timestamp now = utc_now();
  if (!row.fetched_at) row.fetched_at = now;
  const Params params{to_param(row.metal), to_param(row.price_per_troy_oz),
                      to_param(row.fetched_at)};
  return first_row<SpotPrice>(s.exec(kInsertSpotPrice, params));
}

// ---- transactions

void from_row(const Row& r, Transaction& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.type = r["type"].as_enum<TransactionType>();
  out.customer_id = r["customer_id"].int64();
  out.item_id = r["item_id"].int64();
  out.employee_id = r["employee_id"].int64();
  out.amount = r["amount"].decimal();
  out.tender_type = r["tender_type"].as_enum<TenderType>();
  out.drawer_session_id = r["drawer_session_id"].opt_int64();
  out.ticket_id = r["ticket_id"].opt_str();
  out.tax_amount = r["tax_amount"].opt_decimal();
  out.tax_rate = r["tax_rate"].opt_decimal();
  out.tax_eaten = r["tax_eaten"].boolean();
  out.tax_exempt = r["tax_exempt"].boolean();
  out.tax_exempt_reason = r["tax_exempt_reason"].opt_str();
  out.quantity = req_int(r["quantity"]);
  out.original_transaction_id = r["original_transaction_id"].opt_int64();
  out.notes = r["notes"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertTransaction =
    "INSERT INTO transactions (global_id, type, customer_id, item_id, employee_id, amount, "
    "tender_type, drawer_session_id, ticket_id, tax_amount, tax_rate, tax_eaten, "
    "tax_exempt, tax_exempt_reason, quantity, original_transaction_id, notes, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
    "$18) RETURNING *";

Transaction insert(Session& s, Transaction row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.global_id),   to_param(row.type),
                      to_param(row.customer_id), to_param(row.item_id),
                      to_param(row.employee_id), to_param(row.amount),
                      to_param(row.tender_type), to_param(row.drawer_session_id),
                      to_param(row.ticket_id),   to_param(row.tax_amount),
                      to_param(row.tax_rate),    to_param(row.tax_eaten),
                      to_param(row.tax_exempt),  to_param(row.tax_exempt_reason),
                      to_param(row.quantity),    to_param(row.original_transaction_id),
                      to_param(row.notes),       to_param(row.created_at)};
  return first_row<Transaction>(s.exec(kInsertTransaction, params));
}

// ---- loans

void from_row(const Row& r, Loan& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.import_ref = r["import_ref"].opt_str();
  out.customer_id = r["customer_id"].int64();
  out.item_id = r["item_id"].int64();
  out.principal = r["principal"].decimal();
  out.interest_rate = r["interest_rate"].opt_decimal();
  out.storage_fee = r["storage_fee"].opt_decimal();
  out.usage_fee = r["usage_fee"].opt_decimal();
  out.opened_at = r["opened_at"].opt_timestamp();
  out.due_at = r["due_at"].timestamp();
  out.status = r["status"].opt_enum<LoanStatus>();
  out.renewal_count = opt_int(r["renewal_count"]);
  out.redeemed_at = r["redeemed_at"].opt_timestamp();
  out.forfeited_at = r["forfeited_at"].opt_timestamp();
  out.amount_paid = r["amount_paid"].opt_decimal();
  out.is_vehicle = r["is_vehicle"].boolean();
  out.vehicle_make = r["vehicle_make"].opt_str();
  out.vehicle_model = r["vehicle_model"].opt_str();
  out.vehicle_color = r["vehicle_color"].opt_str();
  out.vehicle_vin = r["vehicle_vin"].opt_str();
  out.vehicle_plate = r["vehicle_plate"].opt_str();
}

constexpr std::string_view kInsertLoan =
    "INSERT INTO loans (global_id, import_ref, customer_id, item_id, principal, "
    "interest_rate, storage_fee, usage_fee, opened_at, due_at, status, renewal_count, "
    "redeemed_at, forfeited_at, amount_paid, is_vehicle, vehicle_make, vehicle_model, "
    "vehicle_color, vehicle_vin, vehicle_plate) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21) RETURNING *";

Loan insert(Session& s, Loan row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.opened_at) row.opened_at = now;
  const Params params{
      to_param(row.global_id),     to_param(row.import_ref),   to_param(row.customer_id),
      to_param(row.item_id),       to_param(row.principal),    to_param(row.interest_rate),
      to_param(row.storage_fee),   to_param(row.usage_fee),    to_param(row.opened_at),
      to_param(row.due_at),        to_param(row.status),       to_param(row.renewal_count),
      to_param(row.redeemed_at),   to_param(row.forfeited_at), to_param(row.amount_paid),
      to_param(row.is_vehicle),    to_param(row.vehicle_make), to_param(row.vehicle_model),
      to_param(row.vehicle_color), to_param(row.vehicle_vin),  to_param(row.vehicle_plate)};
  return first_row<Loan>(s.exec(kInsertLoan, params));
}

constexpr std::string_view kUpdateLoan =
    "UPDATE loans SET import_ref = $2::text, customer_id = $3::integer, item_id = "
    "$4::integer, principal = $5::numeric, interest_rate = $6::numeric, storage_fee = "
    "$7::numeric, usage_fee = $8::numeric, opened_at = COALESCE($9::timestamp, opened_at), "
    "due_at = $10::timestamp, status = $11::loanstatus, renewal_count = $12::integer, "
    "redeemed_at = $13::timestamp, forfeited_at = $14::timestamp, amount_paid = "
    "$15::numeric, is_vehicle = $16::boolean, vehicle_make = $17::text, vehicle_model = "
    "$18::text, vehicle_color = $19::text, vehicle_vin = $20::text, vehicle_plate = "
    "$21::text WHERE id = $1 RETURNING *";

Loan update(Session& s, const Loan& row) {
  const Params params{to_param(row.id),
                      to_param(row.import_ref),
                      to_param(row.customer_id),
                      to_param(row.item_id),
                      to_param(row.principal),
                      to_param(row.interest_rate),
                      to_param(row.storage_fee),
                      to_param(row.usage_fee),
                      to_param(row.opened_at),
                      to_param(row.due_at),
                      to_param(row.status),
                      to_param(row.renewal_count),
                      to_param(row.redeemed_at),
                      to_param(row.forfeited_at),
                      to_param(row.amount_paid),
                      to_param(row.is_vehicle),
                      to_param(row.vehicle_make),
                      to_param(row.vehicle_model),
                      to_param(row.vehicle_color),
                      to_param(row.vehicle_vin),
                      to_param(row.vehicle_plate)};
  Result res = s.exec(kUpdateLoan, params);
  if (res.empty()) throw NotFound("The loan was not found.");
  return read_row<Loan>(res[0]);
}

// ---- loan_events

void from_row(const Row& r, LoanEvent& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.loan_id = r["loan_id"].int64();
  out.event_type = r["event_type"].as_enum<LoanEventType>();
  out.amount = r["amount"].opt_decimal();
  out.occurred_at = r["occurred_at"].opt_timestamp();
  out.notes = r["notes"].opt_str();
  out.payment_type = r["payment_type"].opt_str();
}

constexpr std::string_view kInsertLoanEvent =
    "INSERT INTO loan_events (global_id, loan_id, event_type, amount, occurred_at, notes, "
    "payment_type) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *";

LoanEvent insert(Session& s, LoanEvent row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.occurred_at) row.occurred_at = now;
  const Params params{to_param(row.global_id),   to_param(row.loan_id),
                      to_param(row.event_type),  to_param(row.amount),
                      to_param(row.occurred_at), to_param(row.notes),
                      to_param(row.payment_type)};
  return first_row<LoanEvent>(s.exec(kInsertLoanEvent, params));
}

// ---- registers

void from_row(const Row& r, Register& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.name = r["name"].text();
  out.active = r["active"].opt_bool();
  out.printer_ip = r["printer_ip"].opt_str();
  out.printer_port = opt_int(r["printer_port"]);
  out.location = r["location"].opt_str();
  out.notes = r["notes"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertRegister =
    "INSERT INTO registers (global_id, name, active, printer_ip, printer_port, location, "
    "notes, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING *";

Register insert(Session& s, Register row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.global_id),  to_param(row.name),         to_param(row.active),
                      to_param(row.printer_ip), to_param(row.printer_port), to_param(row.location),
                      to_param(row.notes),      to_param(row.created_at)};
  return first_row<Register>(s.exec(kInsertRegister, params));
}

constexpr std::string_view kUpdateRegister =
    "UPDATE registers SET name = $2::text, active = $3::boolean, printer_ip = $4::text, "
    "printer_port = $5::integer, location = $6::text, notes = $7::text, created_at = "
    "COALESCE($8::timestamp, created_at) WHERE id = $1 RETURNING *";

Register update(Session& s, const Register& row) {
  const Params params{to_param(row.id),         to_param(row.name),         to_param(row.active),
                      to_param(row.printer_ip), to_param(row.printer_port), to_param(row.location),
                      to_param(row.notes),      to_param(row.created_at)};
  Result res = s.exec(kUpdateRegister, params);
  if (res.empty()) throw NotFound("The register was not found.");
  return read_row<Register>(res[0]);
}

// ---- cash_drawer_sessions

void from_row(const Row& r, CashDrawerSession& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.register_id = r["register_id"].opt_int64();
  out.employee_id = r["employee_id"].int64();
  out.closed_by_id = r["closed_by_id"].opt_int64();
  out.opened_at = r["opened_at"].opt_timestamp();
  out.closed_at = r["closed_at"].opt_timestamp();
  out.opening_amount = r["opening_amount"].decimal();
  out.closing_amount = r["closing_amount"].opt_decimal();
  out.expected_amount = r["expected_amount"].opt_decimal();
  out.count_breakdown = r["count_breakdown"].opt_str();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertCashDrawerSession =
    "INSERT INTO cash_drawer_sessions (global_id, register_id, employee_id, closed_by_id, "
    "opened_at, closed_at, opening_amount, closing_amount, expected_amount, "
    "count_breakdown, notes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "RETURNING *";

CashDrawerSession insert(Session& s, CashDrawerSession row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.opened_at) row.opened_at = now;
  const Params params{
      to_param(row.global_id),       to_param(row.register_id),    to_param(row.employee_id),
      to_param(row.closed_by_id),    to_param(row.opened_at),      to_param(row.closed_at),
      to_param(row.opening_amount),  to_param(row.closing_amount), to_param(row.expected_amount),
      to_param(row.count_breakdown), to_param(row.notes)};
  return first_row<CashDrawerSession>(s.exec(kInsertCashDrawerSession, params));
}

constexpr std::string_view kUpdateCashDrawerSession =
    "UPDATE cash_drawer_sessions SET register_id = $2::integer, employee_id = $3::integer, "
    "closed_by_id = $4::integer, opened_at = COALESCE($5::timestamp, opened_at), closed_at "
    "= $6::timestamp, opening_amount = $7::numeric, closing_amount = $8::numeric, "
    "expected_amount = $9::numeric, count_breakdown = $10::text, notes = $11::text WHERE id "
    "= $1 RETURNING *";

CashDrawerSession update(Session& s, const CashDrawerSession& row) {
  const Params params{to_param(row.id),
                      to_param(row.register_id),
                      to_param(row.employee_id),
                      to_param(row.closed_by_id),
                      to_param(row.opened_at),
                      to_param(row.closed_at),
                      to_param(row.opening_amount),
                      to_param(row.closing_amount),
                      to_param(row.expected_amount),
                      to_param(row.count_breakdown),
                      to_param(row.notes)};
  Result res = s.exec(kUpdateCashDrawerSession, params);
  if (res.empty()) throw NotFound("The drawer session was not found.");
  return read_row<CashDrawerSession>(res[0]);
}

// ---- drawer_events

void from_row(const Row& r, DrawerEvent& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.session_id = r["session_id"].int64();
  out.employee_id = r["employee_id"].opt_int64();
  out.event_type = r["event_type"].as_enum<DrawerEventType>();
  out.amount = r["amount"].opt_decimal();
  out.reason = r["reason"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertDrawerEvent =
    "INSERT INTO drawer_events (global_id, session_id, employee_id, event_type, amount, "
    "reason, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *";

DrawerEvent insert(Session& s, DrawerEvent row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.global_id),  to_param(row.session_id), to_param(row.employee_id),
                      to_param(row.event_type), to_param(row.amount),     to_param(row.reason),
                      to_param(row.created_at)};
  return first_row<DrawerEvent>(s.exec(kInsertDrawerEvent, params));
}

// ---- time_clock_entries

void from_row(const Row& r, TimeClockEntry& out) {
  out.id = r["id"].int64();
  out.employee_id = r["employee_id"].int64();
  out.clock_in = r["clock_in"].opt_timestamp();
  out.clock_out = r["clock_out"].opt_timestamp();
  out.notes = r["notes"].opt_str();
  out.edited_by_id = r["edited_by_id"].opt_int64();
  out.edit_reason = r["edit_reason"].opt_str();
}

constexpr std::string_view kInsertTimeClockEntry =
    "INSERT INTO time_clock_entries (employee_id, clock_in, clock_out, notes, edited_by_id, "
    "edit_reason) VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";

TimeClockEntry insert(Session& s, TimeClockEntry row) {
  const Timestamp now = utc_now();
  if (!row.clock_in) row.clock_in = now;
  const Params params{to_param(row.employee_id),  to_param(row.clock_in),
                      to_param(row.clock_out),    to_param(row.notes),
                      to_param(row.edited_by_id), to_param(row.edit_reason)};
  return first_row<TimeClockEntry>(s.exec(kInsertTimeClockEntry, params));
}

constexpr std::string_view kUpdateTimeClockEntry =
    "UPDATE time_clock_entries SET employee_id = $2::integer, clock_in = "
    "COALESCE($3::timestamp, clock_in), clock_out = $4::timestamp, notes = $5::text, "
    "edited_by_id = $6::integer, edit_reason = $7::text WHERE id = $1 RETURNING *";

TimeClockEntry update(Session& s, const TimeClockEntry& row) {
  const Params params{to_param(row.id),         to_param(row.employee_id),
                      to_param(row.clock_in),   to_param(row.clock_out),
                      to_param(row.notes),      to_param(row.edited_by_id),
                      to_param(row.edit_reason)};
  Result res = s.exec(kUpdateTimeClockEntry, params);
  if (res.empty()) throw NotFound("The time-clock entry was not found.");
  return read_row<TimeClockEntry>(res[0]);
}

// ---- want_list_entries

void from_row(const Row& r, WantListEntry& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.customer_id = r["customer_id"].int64();
  out.employee_id = r["employee_id"].opt_int64();
  out.description = r["description"].text();
  out.category = r["category"].opt_enum<ItemCategory>();
  out.max_price = r["max_price"].opt_decimal();
  out.notes = r["notes"].opt_str();
  out.status = r["status"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
  out.fulfilled_at = r["fulfilled_at"].opt_timestamp();
  out.last_notified_at = r["last_notified_at"].opt_timestamp();
}

constexpr std::string_view kInsertWantListEntry =
    "INSERT INTO want_list_entries (global_id, customer_id, employee_id, description, "
    "category, max_price, notes, status, created_at, fulfilled_at, last_notified_at) VALUES "
    "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING *";

WantListEntry insert(Session& s, WantListEntry row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{
      to_param(row.global_id),    to_param(row.customer_id),     to_param(row.employee_id),
      to_param(row.description),  to_param(row.category),        to_param(row.max_price),
      to_param(row.notes),        to_param(row.status),          to_param(row.created_at),
      to_param(row.fulfilled_at), to_param(row.last_notified_at)};
  return first_row<WantListEntry>(s.exec(kInsertWantListEntry, params));
}

constexpr std::string_view kUpdateWantListEntry =
    "UPDATE want_list_entries SET customer_id = $2::integer, employee_id = $3::integer, "
    "description = $4::text, category = $5::itemcategory, max_price = $6::numeric, notes = "
    "$7::text, status = $8::text, created_at = COALESCE($9::timestamp, created_at), "
    "fulfilled_at = $10::timestamp, last_notified_at = $11::timestamp WHERE id = $1 "
    "RETURNING *";

WantListEntry update(Session& s, const WantListEntry& row) {
  const Params params{
      to_param(row.id),           to_param(row.customer_id),     to_param(row.employee_id),
      to_param(row.description),  to_param(row.category),        to_param(row.max_price),
      to_param(row.notes),        to_param(row.status),          to_param(row.created_at),
      to_param(row.fulfilled_at), to_param(row.last_notified_at)};
  Result res = s.exec(kUpdateWantListEntry, params);
  if (res.empty()) throw NotFound("The want-list entry was not found.");
  return read_row<WantListEntry>(res[0]);
}

// ---- layaways

void from_row(const Row& r, Layaway& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.customer_id = r["customer_id"].int64();
  out.item_id = r["item_id"].int64();
  out.employee_id = r["employee_id"].int64();
  out.total_price = r["total_price"].decimal();
  out.deposit = r["deposit"].decimal();
  out.amount_paid = r["amount_paid"].decimal();
  out.status = r["status"].opt_enum<LayawayStatus>();
  out.opened_at = r["opened_at"].opt_timestamp();
  out.due_at = r["due_at"].opt_timestamp();
  out.completed_at = r["completed_at"].opt_timestamp();
  out.picked_up_at = r["picked_up_at"].opt_timestamp();
  out.cancelled_at = r["cancelled_at"].opt_timestamp();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertLayaway =
    "INSERT INTO layaways (global_id, customer_id, item_id, employee_id, total_price, "
    "deposit, amount_paid, status, opened_at, due_at, completed_at, picked_up_at, "
    "cancelled_at, notes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14) RETURNING *";

Layaway insert(Session& s, Layaway row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.opened_at) row.opened_at = now;
  const Params params{
      to_param(row.global_id),    to_param(row.customer_id),  to_param(row.item_id),
      to_param(row.employee_id),  to_param(row.total_price),  to_param(row.deposit),
      to_param(row.amount_paid),  to_param(row.status),       to_param(row.opened_at),
      to_param(row.due_at),       to_param(row.completed_at), to_param(row.picked_up_at),
      to_param(row.cancelled_at), to_param(row.notes)};
  return first_row<Layaway>(s.exec(kInsertLayaway, params));
}

constexpr std::string_view kUpdateLayaway =
    "UPDATE layaways SET customer_id = $2::integer, item_id = $3::integer, employee_id = "
    "$4::integer, total_price = $5::numeric, deposit = $6::numeric, amount_paid = "
    "$7::numeric, status = $8::layawaystatus, opened_at = COALESCE($9::timestamp, "
    "opened_at), due_at = $10::timestamp, completed_at = $11::timestamp, picked_up_at = "
    "$12::timestamp, cancelled_at = $13::timestamp, notes = $14::text WHERE id = $1 "
    "RETURNING *";

Layaway update(Session& s, const Layaway& row) {
  const Params params{
      to_param(row.id),           to_param(row.customer_id),  to_param(row.item_id),
      to_param(row.employee_id),  to_param(row.total_price),  to_param(row.deposit),
      to_param(row.amount_paid),  to_param(row.status),       to_param(row.opened_at),
      to_param(row.due_at),       to_param(row.completed_at), to_param(row.picked_up_at),
      to_param(row.cancelled_at), to_param(row.notes)};
  Result res = s.exec(kUpdateLayaway, params);
  if (res.empty()) throw NotFound("The layaway was not found.");
  return read_row<Layaway>(res[0]);
}

// ---- layaway_payments

void from_row(const Row& r, LayawayPayment& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.layaway_id = r["layaway_id"].int64();
  out.employee_id = r["employee_id"].int64();
  out.amount = r["amount"].decimal();
  out.paid_at = r["paid_at"].opt_timestamp();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertLayawayPayment =
    "INSERT INTO layaway_payments (global_id, layaway_id, employee_id, amount, paid_at, "
    "notes) VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";

LayawayPayment insert(Session& s, LayawayPayment row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.paid_at) row.paid_at = now;
  const Params params{to_param(row.global_id), to_param(row.layaway_id), to_param(row.employee_id),
                      to_param(row.amount),    to_param(row.paid_at),    to_param(row.notes)};
  return first_row<LayawayPayment>(s.exec(kInsertLayawayPayment, params));
}

// ---- store_credit_entries

void from_row(const Row& r, StoreCreditEntry& out) {
  out.id = r["id"].int64();
  out.global_id = r["global_id"].text();
  out.customer_id = r["customer_id"].int64();
  out.employee_id = r["employee_id"].opt_int64();
  out.amount = r["amount"].decimal();
  out.reason = r["reason"].opt_str();
  out.notes = r["notes"].opt_str();
  out.transaction_id = r["transaction_id"].opt_int64();
  out.created_at = r["created_at"].opt_timestamp();
}

constexpr std::string_view kInsertStoreCreditEntry =
    "INSERT INTO store_credit_entries (global_id, customer_id, employee_id, amount, reason, "
    "notes, transaction_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING *";

StoreCreditEntry insert(Session& s, StoreCreditEntry row) {
  const Timestamp now = utc_now();
  fill_global_id(row.global_id);
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.global_id),      to_param(row.customer_id),
                      to_param(row.employee_id),    to_param(row.amount),
                      to_param(row.reason),         to_param(row.notes),
                      to_param(row.transaction_id), to_param(row.created_at)};
  return first_row<StoreCreditEntry>(s.exec(kInsertStoreCreditEntry, params));
}

// ---- settings

void from_row(const Row& r, Setting& out) {
  out.key = r["key"].text();
  out.value = r["value"].opt_str();
  out.updated_at = r["updated_at"].opt_timestamp();
}

constexpr std::string_view kInsertSetting =
    "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, $3) RETURNING *";

Setting insert(Session& s, Setting row) {
  const Timestamp now = utc_now();
  if (!row.updated_at) row.updated_at = now;
  const Params params{to_param(row.key), to_param(row.value), to_param(row.updated_at)};
  return first_row<Setting>(s.exec(kInsertSetting, params));
}

constexpr std::string_view kUpdateSetting =
    "UPDATE settings SET value = $2::text, updated_at = CASE WHEN ROW(value) IS DISTINCT "
    "FROM ROW($2::text) THEN $3::timestamp ELSE updated_at END WHERE key = $1 RETURNING *";

Setting update(Session& s, const Setting& row) {
  const Params params{to_param(row.key), to_param(row.value), to_param(utc_now())};
  Result res = s.exec(kUpdateSetting, params);
  if (res.empty()) throw NotFound("The setting was not found.");
  return read_row<Setting>(res[0]);
}

// ---- sms_messages

void from_row(const Row& r, SmsMessage& out) {
  out.id = r["id"].int64();
  out.customer_id = r["customer_id"].opt_int64();
  out.loan_id = r["loan_id"].opt_int64();
  out.layaway_id = r["layaway_id"].opt_int64();
  out.to_number = r["to_number"].opt_str();
  out.body = r["body"].opt_str();
  out.kind = r["kind"].opt_str();
  out.status = r["status"].opt_str();
  out.provider_sid = r["provider_sid"].opt_str();
  out.error_code = r["error_code"].opt_str();
  out.delivery_checked_at = r["delivery_checked_at"].opt_timestamp();
  out.error = r["error"].opt_str();
  out.created_at = r["created_at"].opt_timestamp();
  out.sent_at = r["sent_at"].opt_timestamp();
}

constexpr std::string_view kInsertSmsMessage =
    "INSERT INTO sms_messages (customer_id, loan_id, layaway_id, to_number, body, kind, "
    "status, provider_sid, error_code, delivery_checked_at, error, created_at, sent_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING *";

SmsMessage insert(Session& s, SmsMessage row) {
  const Timestamp now = utc_now();
  if (!row.created_at) row.created_at = now;
  const Params params{to_param(row.customer_id), to_param(row.loan_id),
                      to_param(row.layaway_id),  to_param(row.to_number),
                      to_param(row.body),        to_param(row.kind),
                      to_param(row.status),      to_param(row.provider_sid),
                      to_param(row.error_code),  to_param(row.delivery_checked_at),
                      to_param(row.error),       to_param(row.created_at),
                      to_param(row.sent_at)};
  return first_row<SmsMessage>(s.exec(kInsertSmsMessage, params));
}

constexpr std::string_view kUpdateSmsMessage =
    "UPDATE sms_messages SET customer_id = $2::integer, loan_id = $3::integer, layaway_id = "
    "$4::integer, to_number = $5::text, body = $6::text, kind = $7::text, status = "
    "$8::text, provider_sid = $9::text, error_code = $10::text, delivery_checked_at = "
    "$11::timestamp, error = $12::text, created_at = COALESCE($13::timestamp, created_at), "
    "sent_at = $14::timestamp WHERE id = $1 RETURNING *";

SmsMessage update(Session& s, const SmsMessage& row) {
  const Params params{to_param(row.id),
                      to_param(row.customer_id),
                      to_param(row.loan_id),
                      to_param(row.layaway_id),
                      to_param(row.to_number),
                      to_param(row.body),
                      to_param(row.kind),
                      to_param(row.status),
                      to_param(row.provider_sid),
                      to_param(row.error_code),
                      to_param(row.delivery_checked_at),
                      to_param(row.error),
                      to_param(row.created_at),
                      to_param(row.sent_at)};
  Result res = s.exec(kUpdateSmsMessage, params);
  if (res.empty()) throw NotFound("The text message was not found.");
  return read_row<SmsMessage>(res[0]);
}

// ---- firearm_ad_events

void from_row(const Row& r, FirearmADEvent& out) {
  out.id = r["id"].int64();
  out.item_id = r["item_id"].int64();
  out.event_type = r["event_type"].text();
  out.occurred_at = r["occurred_at"].opt_timestamp();
  out.recorded_at = r["recorded_at"].opt_timestamp();
  out.source_name = r["source_name"].opt_str();
  out.source_address = r["source_address"].opt_str();
  out.source_ffl = r["source_ffl"].opt_str();
  out.transferee_name = r["transferee_name"].opt_str();
  out.transferee_address = r["transferee_address"].opt_str();
  out.transferee_ffl = r["transferee_ffl"].opt_str();
  out.form_4473_serial = r["form_4473_serial"].opt_str();
  out.nics_reference = r["nics_reference"].opt_str();
  out.corrects_event_id = r["corrects_event_id"].opt_int64();
  out.employee_id = r["employee_id"].opt_int64();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertFirearmADEvent =
    "INSERT INTO firearm_ad_events (item_id, event_type, occurred_at, recorded_at, "
    "source_name, source_address, source_ffl, transferee_name, transferee_address, "
    "transferee_ffl, form_4473_serial, nics_reference, corrects_event_id, employee_id, "
    "notes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
    "RETURNING *";

FirearmADEvent insert(Session& s, FirearmADEvent row) {
  const Timestamp now = utc_now();
  if (!row.recorded_at) row.recorded_at = now;
  const Params params{to_param(row.item_id),
                      to_param(row.event_type),
                      to_param(row.occurred_at),
                      to_param(row.recorded_at),
                      to_param(row.source_name),
                      to_param(row.source_address),
                      to_param(row.source_ffl),
                      to_param(row.transferee_name),
                      to_param(row.transferee_address),
                      to_param(row.transferee_ffl),
                      to_param(row.form_4473_serial),
                      to_param(row.nics_reference),
                      to_param(row.corrects_event_id),
                      to_param(row.employee_id),
                      to_param(row.notes)};
  return first_row<FirearmADEvent>(s.exec(kInsertFirearmADEvent, params));
}

// ---- leads_reports

void from_row(const Row& r, LeadsReport& out) {
  out.id = r["id"].int64();
  out.reported_at = r["reported_at"].opt_timestamp();
  out.filename = r["filename"].opt_str();
  out.transaction_ids = r["transaction_ids"].opt_str();
  out.status = r["status"].opt_enum<LeadsReportStatus>();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertLeadsReport =
    "INSERT INTO leads_reports (reported_at, filename, transaction_ids, status, notes) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING *";

LeadsReport insert(Session& s, LeadsReport row) {
  const Timestamp now = utc_now();
  if (!row.reported_at) row.reported_at = now;
  const Params params{to_param(row.reported_at), to_param(row.filename),
                      to_param(row.transaction_ids), to_param(row.status), to_param(row.notes)};
  return first_row<LeadsReport>(s.exec(kInsertLeadsReport, params));
}

constexpr std::string_view kUpdateLeadsReport =
    "UPDATE leads_reports SET reported_at = COALESCE($2::timestamp, reported_at), filename "
    "= $3::text, transaction_ids = $4::text, status = $5::leadsreportstatus, notes = "
    "$6::text WHERE id = $1 RETURNING *";

LeadsReport update(Session& s, const LeadsReport& row) {
  const Params params{to_param(row.id),       to_param(row.reported_at),
                      to_param(row.filename), to_param(row.transaction_ids),
                      to_param(row.status),   to_param(row.notes)};
  Result res = s.exec(kUpdateLeadsReport, params);
  if (res.empty()) throw NotFound("The LEADS report was not found.");
  return read_row<LeadsReport>(res[0]);
}

// ---- customer_documents

void from_row(const Row& r, CustomerDocument& out) {
  out.id = r["id"].int64();
  out.customer_id = r["customer_id"].int64();
  out.transaction_id = r["transaction_id"].opt_int64();
  out.employee_id = r["employee_id"].opt_int64();
  out.doc_type = r["doc_type"].opt_str();
  out.content_type = r["content_type"].text();
  out.filename = r["filename"].opt_str();
  out.byte_size = opt_int(r["byte_size"]);
  out.image_data = r["image_data"].bytes();
  out.encrypted = r["encrypted"].boolean();
  out.captured_at = r["captured_at"].opt_timestamp();
  out.purged_at = r["purged_at"].opt_timestamp();
  out.notes = r["notes"].opt_str();
}

constexpr std::string_view kInsertCustomerDocument =
    "INSERT INTO customer_documents (customer_id, transaction_id, employee_id, doc_type, "
    "content_type, filename, byte_size, image_data, encrypted, captured_at, purged_at, "
    "notes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING *";

CustomerDocument insert(Session& s, CustomerDocument row) {
  const Timestamp now = utc_now();
  if (!row.captured_at) row.captured_at = now;
  const Params params{to_param(row.customer_id),  to_param(row.transaction_id),
                      to_param(row.employee_id),  to_param(row.doc_type),
                      to_param(row.content_type), to_param(row.filename),
                      to_param(row.byte_size),    to_param(Bytes{std::move(row.image_data)}),
                      to_param(row.encrypted),    to_param(row.captured_at),
                      to_param(row.purged_at),    to_param(row.notes)};
  return first_row<CustomerDocument>(s.exec(kInsertCustomerDocument, params));
}

constexpr std::string_view kUpdateCustomerDocument =
    "UPDATE customer_documents SET customer_id = $2::integer, transaction_id = $3::integer, "
    "employee_id = $4::integer, doc_type = $5::text, content_type = $6::text, filename = "
    "$7::text, byte_size = $8::integer, image_data = $9::bytea, encrypted = $10::boolean, "
    "captured_at = COALESCE($11::timestamp, captured_at), purged_at = $12::timestamp, notes "
    "= $13::text WHERE id = $1 RETURNING *";

CustomerDocument update(Session& s, const CustomerDocument& row) {
  const Params params{
      to_param(row.id),          to_param(row.customer_id), to_param(row.transaction_id),
      to_param(row.employee_id), to_param(row.doc_type),    to_param(row.content_type),
      to_param(row.filename),    to_param(row.byte_size),   to_param(Bytes{row.image_data}),
      to_param(row.encrypted),   to_param(row.captured_at), to_param(row.purged_at),
      to_param(row.notes)};
  Result res = s.exec(kUpdateCustomerDocument, params);
  if (res.empty()) throw NotFound("The document was not found.");
  return read_row<CustomerDocument>(res[0]);
}

// ---- audit_log

void from_row(const Row& r, AuditLog& out) {
  out.id = r["id"].int64();
  out.occurred_at = r["occurred_at"].opt_timestamp();
  out.employee_id = r["employee_id"].opt_int64();
  out.action = r["action"].text();
  out.entity_type = r["entity_type"].opt_str();
  out.entity_id = r["entity_id"].opt_int64();
  out.detail = r["detail"].opt_str();
  out.ip_address = r["ip_address"].opt_str();
}

constexpr std::string_view kInsertAuditLog =
    "INSERT INTO audit_log (occurred_at, employee_id, action, entity_type, entity_id, "
    "detail, ip_address) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *";

AuditLog insert(Session& s, AuditLog row) {
  const Timestamp now = utc_now();
  if (!row.occurred_at) row.occurred_at = now;
  const Params params{to_param(row.occurred_at), to_param(row.employee_id), to_param(row.action),
                      to_param(row.entity_type), to_param(row.entity_id),   to_param(row.detail),
                      to_param(row.ip_address)};
  return first_row<AuditLog>(s.exec(kInsertAuditLog, params));
}

}  // namespace corvance::db
