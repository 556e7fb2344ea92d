#include "route_sweep/shop_data.h"

#include <optional>
#include <set>
#include <vector>

#include "db/schema.h"
#include "db/session.h"
#include "route_sweep/flood.h"
#include "support/shop_db.h"

namespace corvance::testing::sweep {

namespace {

using db::Session;

// The texts a user or the shop writes freely (notes, descriptions, names,
// reasons), as against those of a fixed form (phones, states, codes,
// statuses, file names, lists of ids), by table.
const std::set<std::string>& fixed_form() {
  static const std::set<std::string> columns{
      "customers.state",         "customers.zip_code",       "customers.id_state",
      "customers.phone",         "customers.email",          "customers.photo_path",
      "customers.thumbprint_path", "customers.sms_consent_method", "customers.sms_consent_phone",
      "items.metal",             "items.photo_paths",        "items.ebay_listing_id",
      "items.firearm_type",      "cash_drawer_sessions.count_breakdown",
      "transactions.ticket_id",  "loan_events.payment_type", "sms_messages.to_number",
      "sms_messages.kind",       "sms_messages.status",      "sms_messages.provider_sid",
      "sms_messages.error_code", "store_credit_entries.reason", "want_list_entries.status",
      "firearm_ad_events.event_type", "leads_reports.filename", "leads_reports.transaction_ids",
      "audit_log.action",        "audit_log.entity_type",    "audit_log.ip_address",
      "registers.printer_ip",    "ebay_listings.status",     "ebay_listings.ebay_item_id",
      "ebay_listings.ai_model",  "ebay_listings.condition",  "ebay_listings.item_specifics"};
  return columns;
}

// The free texts of `table`: each column's width in characters, or none
// for a text without one.
std::map<std::string, std::optional<int>> free_texts(Session& s, const std::string& table) {
  std::map<std::string, std::optional<int>> out;
  for (const auto& r : s.exec("SELECT column_name, character_maximum_length FROM information_schema.columns "
                              "WHERE table_schema = 'public' AND table_name = $1 AND is_generated = 'NEVER' "
                              "AND data_type IN ('text', 'character varying')",
                              table)) {
    const std::string c = r[0].text();
    if (fixed_form().count(table + "." + c)) continue;
    out[c] = r[1].is_null() ? std::nullopt : std::optional<int>(static_cast<int>(r[1].int64()));
  }
  return out;
}

// A free text of `chars` characters, as SQL: every fourth a quote, which
// JSON and CSV answers double. `lead`, when given, is an SQL text it starts
// with (and keeps within `chars`).
std::string text_sql(long long chars, const std::string& lead = "''") {
  return "left(" + lead + " || repeat('nnn\"', " + std::to_string(chars / 4 + 1) + "), " + std::to_string(chars) +
         ")";
}
// The most a write gives a text without a width: the longest text a JSON
// body carries, in plain letters (the most stored for the body's bytes).
std::string at_the_cap_sql() { return "repeat('n', " + std::to_string(kTextCapChars) + ")"; }

// `n` copies of row `from` of `table`, each column as it stands but those
// `set` gives an expression of (in which `g` counts the copies, 1 to n and
// `src` is the row copied); ids and the columns the database fills itself
// are left to it. Each free text `set` leaves out is written anew: at its
// width, or kYearTextChars for a text without one, at the cap on the first
// kCapRows copies.
void copies(Session& s, const std::string& table, long long from, int n,
            const std::map<std::string, std::string>& set) {
  static const std::set<std::string> own{"id", "global_id", "sync_xid"};
  const auto cols = s.exec(
      "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 "
      "AND is_generated = 'NEVER' ORDER BY ordinal_position",
      table);
  const auto texts = free_texts(s, table);
  std::string names, values;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string c = cols[i][0].text();
    if (own.count(c)) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += c;
    const auto it = set.find(c);
    const auto text = texts.find(c);
    if (it != set.end()) {
      values += it->second;
    } else if (text != texts.end() && text->second) {
      values += text_sql(*text->second);
    } else if (text != texts.end()) {
      values += "CASE WHEN g <= " + std::to_string(kCapRows) + " THEN " + at_the_cap_sql() + " ELSE " +
                text_sql(kYearTextChars) + " END";
    } else {
      values += "src." + c;
    }
  }
  s.exec("INSERT INTO " + table + " (" + names + ") SELECT " + values + " FROM " + table +
             " AS src, generate_series(1, $1::integer) AS g WHERE src.id = $2",
         n, from);
}

// Every free text of every row of `table` at the most a write gives it.
void at_the_cap(Session& s, const std::string& table) {
  std::string sets;
  for (const auto& [c, width] : free_texts(s, table))
    sets += (sets.empty() ? "" : ", ") + c + " = " + (width ? text_sql(*width, "coalesce(" + c + ", '')") : at_the_cap_sql());
  s.exec("UPDATE " + table + " SET " + sets);
}

// A time `g` steps into the year before now.
std::string year_back(const std::string& step = "1") {
  return "(now() AT TIME ZONE 'utc') - ((g * " + step + ") % 365) * interval '1 day' - (g % 600) * interval '1 minute'";
}

long long id_of(const Ids& ids, const std::string& name) { return std::stoll(ids.at(name)); }

}  // namespace

Ids seed_base(const SignedIn& clerk) {
  Ids ids;
  const long long who = clerk.employee.id;
  ids["employee_id"] = std::to_string(who);
  const auto customer = committed(db::Customer{.first_name = "Ada",
                                               .last_name = "Sweep",
                                               .address = "1 Main Street",
                                               .city = "Springfield",
                                               .state = "IL",
                                               .zip_code = "62701",
                                               .id_type = db::IDType::drivers_license,
                                               .id_number = "D1234567",
                                               .id_state = "IL",
                                               .phone = "+12175550100",
                                               .email = "ada@example.com",
                                               .notes = std::string(300, 'n')});
  ids["customer_id"] = std::to_string(customer.id);
  const auto item = [](const char* what) {
    return committed(db::Item{.description = what, .notes = std::string(300, 'n')}).id;
  };
  const long long sold = item("Camera"), pawned = item("Ring"), laid = item("Guitar");
  ids["item_id"] = std::to_string(sold);
  ids["photo_id"] = std::to_string(committed(db::ItemPhoto{.item_id = sold,
                                                           .content_type = "image/jpeg",
                                                           .byte_size = 4096,
                                                           .image_data = noise(4096, 5)})
                                       .id);
  const auto reg = committed(db::Register{.name = "Front counter"});
  ids["register_id"] = std::to_string(reg.id);
  const auto session = committed(
      db::CashDrawerSession{.register_id = reg.id, .employee_id = who, .opening_amount = Decimal("200.00")});
  ids["session_id"] = std::to_string(session.id);
  committed(db::DrawerEvent{.session_id = session.id,
                            .employee_id = who,
                            .event_type = db::DrawerEventType::pay_in,
                            .amount = Decimal("20.00"),
                            .reason = "Change"});
  const auto sale = committed(db::Transaction{.type = db::TransactionType::sale,
                                              .customer_id = customer.id,
                                              .item_id = sold,
                                              .employee_id = who,
                                              .amount = Decimal("120.00"),
                                              .drawer_session_id = session.id,
                                              .ticket_id = "T-SWEEP-1",
                                              .tax_amount = Decimal("9.00"),
                                              .tax_rate = Decimal("0.075")});
  ids["transaction_id"] = std::to_string(sale.id);
  ids["ticket_id"] = "T-SWEEP-1";
  const auto loan = committed(db::Loan{.customer_id = customer.id,
                                       .item_id = pawned,
                                       .principal = Decimal("150.00"),
                                       .due_at = utc_now() + std::chrono::hours(24 * 30)});
  ids["loan_id"] = std::to_string(loan.id);
  committed(db::LoanEvent{.loan_id = loan.id, .event_type = db::LoanEventType::opened, .amount = Decimal("150.00")});
  const auto layaway = committed(db::Layaway{.customer_id = customer.id,
                                             .item_id = laid,
                                             .employee_id = who,
                                             .total_price = Decimal("500.00"),
                                             .deposit = Decimal("50.00"),
                                             .amount_paid = Decimal("50.00")});
  ids["layaway_id"] = std::to_string(layaway.id);
  committed(db::LayawayPayment{.layaway_id = layaway.id, .employee_id = who, .amount = Decimal("50.00")});
  ids["entry_id"] = std::to_string(
      committed(db::TimeClockEntry{.employee_id = who, .clock_in = utc_now() - std::chrono::hours(8)}).id);
  ids["want_id"] = std::to_string(committed(db::WantListEntry{.customer_id = customer.id,
                                                              .employee_id = who,
                                                              .description = "A vintage Omega watch",
                                                              .max_price = Decimal("900.00")})
                                      .id);
  committed(db::StoreCreditEntry{.customer_id = customer.id,
                                 .employee_id = who,
                                 .amount = Decimal("25.00"),
                                 .reason = "refund"});
  committed(db::SmsMessage{.customer_id = customer.id,
                           .loan_id = loan.id,
                           .to_number = "+12175550100",
                           .body = "Your loan is due soon.",
                           .kind = "due_reminder",
                           .status = "sent"});
  committed(db::FirearmADEvent{.item_id = pawned,
                               .event_type = "acquisition",
                               .source_name = "Ada Sweep",
                               .source_address = "1 Main Street, Springfield IL",
                               .employee_id = who});
  ids["report_id"] = std::to_string(committed(db::LeadsReport{.filename = "leads_sweep.xml",
                                                              .transaction_ids = std::to_string(sale.id)})
                                        .id);
  ids["listing_id"] = std::to_string(
      committed(db::EbayListing{.item_id = sold,
                                .title = "Camera",
                                .ebay_category = "31388 - Digital Cameras",
                                .description = std::string(4000, 'd'),
                                .suggested_price = Decimal("120.00")})
          .id);
  committed(db::AuditLog{.employee_id = who,
                         .action = "loan.renew",
                         .entity_type = "loan",
                         .entity_id = loan.id,
                         .detail = "Renewed loan, fee 12.50",
                         .ip_address = "192.168.1.20"});
  {
    // The firearms book kept and a retention window set: their routes do
    // their whole work.
    Session s;
    for (const auto& [k, v] : {std::pair<const char*, const char*>{"firearm_ad_enabled", "true"},
                               {"id_retention_days", "3650"}})
      s.exec("INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, now()) "
             "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
             k, v);
    s.commit();
  }
  {
    // The rows every route names by id hold every free text at the most a
    // write gives it (as their first write gave it: the ledgers' rows are
    // never changed after, so their guard is set aside for this unit).
    Session s;
    s.exec("SET LOCAL session_replication_role = replica");
    for (const char* table :
         {"customers", "items", "registers", "cash_drawer_sessions", "drawer_events", "transactions", "loans",
          "loan_events", "layaways", "layaway_payments", "time_clock_entries", "want_list_entries",
          "store_credit_entries", "sms_messages", "firearm_ad_events", "leads_reports", "ebay_listings",
          "audit_log"})
      at_the_cap(s, table);
    s.commit();
  }
  ids["entity"] = "customers";
  // A shard whose routes read a backup makes one (see the sweep's set-up).
  ids["filename"] = "corvance_sweep_none.sql.gz";
  ids["missing_backup"] = "corvance_sweep_none.sql.gz";
  ids["doc_id"] = "0";
  return ids;
}

void seed_year(const Ids& ids) {
  Session s;
  const auto first = [&](const std::string& table) {
    return s.exec("SELECT min(id) FROM " + table)[0][0].int64();
  };
  const std::string loans = ids.at("loan_id"), layaways = ids.at("layaway_id");
  copies(s, "customers", first("customers"), 20000,
         {{"created_at", year_back()}, {"last_name", text_sql(100, "'Sweep' || g")}, {"is_system", "false"}});
  copies(s, "items", first("items"), 40000, {{"acquired_at", year_back()}});
  // Two shifts a day, closed; the open one holds a busy day's tickets and
  // drawer events, the others the rest.
  copies(s, "cash_drawer_sessions", first("cash_drawer_sessions"), 730,
         {{"opened_at", year_back()}, {"closed_at", year_back() + " + interval '8 hours'"},
          {"closing_amount", "src.opening_amount"}, {"expected_amount", "src.opening_amount"}});
  const std::string shift = "CASE WHEN g % 100 = 0 THEN src.drawer_session_id ELSE src.drawer_session_id + 1 + g % 730 END";
  // A third of the tickets buys, which the police hear of (LeadsOnline).
  copies(s, "transactions", first("transactions"), 36500,
         {{"created_at", year_back()}, {"ticket_id", "'T-' || (g / 3)"}, {"drawer_session_id", shift},
          {"type", "CASE WHEN g % 3 = 0 THEN 'buy'::transactiontype ELSE src.type END"}});
  copies(s, "loans", first("loans"), 7300, {{"opened_at", year_back()}, {"due_at", year_back() + " + interval '30 days'"}});
  // The first loan's own history is long; the others' are spread over them.
  copies(s, "loan_events", first("loan_events"), 2000, {{"occurred_at", year_back()}});
  copies(s, "loan_events", first("loan_events"), 20000,
         {{"occurred_at", year_back()}, {"loan_id", loans + " + 1 + g % 7300"}});
  copies(s, "layaways", first("layaways"), 2000, {{"opened_at", year_back()}});
  copies(s, "layaway_payments", first("layaway_payments"), 6000,
         {{"paid_at", year_back()}, {"layaway_id", layaways + " + g % 2001"}});
  copies(s, "drawer_events", first("drawer_events"), 10000,
         {{"created_at", year_back()},
          {"session_id", "CASE WHEN g % 100 = 0 THEN src.session_id ELSE src.session_id + 1 + g % 730 END"}});
  copies(s, "time_clock_entries", first("time_clock_entries"), 3000,
         {{"clock_in", year_back()}, {"clock_out", year_back() + " + interval '8 hours'"}});
  copies(s, "want_list_entries", first("want_list_entries"), 2000, {{"created_at", year_back()}});
  copies(s, "store_credit_entries", first("store_credit_entries"), 5000, {{"created_at", year_back()}});
  copies(s, "sms_messages", first("sms_messages"), 10000, {{"created_at", year_back()}});
  // The book's entries of a busy year, their notes of kYearTextChars.
  copies(s, "firearm_ad_events", first("firearm_ad_events"), 20000,
         {{"occurred_at", year_back()}, {"recorded_at", year_back()}});
  copies(s, "leads_reports", first("leads_reports"), 365, {{"reported_at", year_back()}});
  copies(s, "audit_log", first("audit_log"), 150000, {{"occurred_at", year_back()}});
  s.exec("ANALYZE");
  s.commit();
}

long long seed_photos(const Ids& ids) {
  long long first = 0;
  for (unsigned i = 0; i < 10; ++i) {
    const long long id = committed(db::ItemPhoto{.item_id = id_of(ids, "item_id"),
                            .content_type = "image/jpeg",
                            .byte_size = static_cast<int>(10 * kMiB),
                            .image_data = noise(10 * kMiB, 100 + i)})
                             .id;
    if (!first) first = id;
  }
  return first;
}

}  // namespace corvance::testing::sweep
