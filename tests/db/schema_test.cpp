// Row structs, enumerations and insert/update helpers against the migrated
// shop database.
#include "db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "db/row_mapping.h"

#include "core/errors.h"
#include "core/uuid.h"
#include "support/db_fixture.h"
#include "support/described.h"

namespace corvance {
namespace {

using namespace std::chrono_literals;
using namespace db;
using testing::DbTest;

// ---- Enumerations

TEST(SchemaEnums, LookupFromTextIsExact) {
  EXPECT_EQ(enum_from_string<TenderType>("cash"), TenderType::cash);
  for (std::string_view text : {"Cash", " cash", "cash ", "CASH", "", "store credit"})
    EXPECT_FALSE(enum_from_string<TenderType>(text)) << "'" << text << "'";
  EXPECT_THROW(enum_parse<TenderType>("Cash"), std::invalid_argument);

  // The keyword member keeps its label.
  EXPECT_EQ(to_string(ItemCondition::new_), "new");
  EXPECT_EQ(enum_from_string<ItemCondition>("new"), ItemCondition::new_);
  EXPECT_FALSE(enum_from_string<ItemCondition>("new_"));
}

TEST(SchemaEnums, MembersListInDeclarationOrder) {
  std::vector<std::string_view> tenders;
  for (auto t : enum_members<TenderType>()) tenders.push_back(to_string(t));
  EXPECT_EQ(tenders,
            (std::vector<std::string_view>{"cash", "card", "check", "other", "store_credit"}));

  auto statuses = enum_members<ItemStatus>();
  ASSERT_EQ(statuses.size(), 9u);
  EXPECT_EQ(statuses[7], ItemStatus::police_hold);
  EXPECT_EQ(statuses[8], ItemStatus::returned);

  // Declaration order, not the database's (appended labels sort last there).
  EXPECT_EQ(static_cast<int>(LayawayStatus::partially_paid), 1);
  EXPECT_EQ(static_cast<int>(LayawayStatus::defaulted), 6);
}

class SchemaTest : public DbTest {
 protected:
  // Labels of a PostgreSQL enumeration type.
  static std::set<std::string> db_labels(Session& s, std::string_view type) {
    std::set<std::string> out;
    for (Row r : s.exec("SELECT e.enumlabel AS label FROM pg_enum e JOIN pg_type t "
                        "ON t.oid = e.enumtypid WHERE t.typname = $1",
                        type))
      out.insert(r["label"].str());
    return out;
  }
  template <class E>
  static void expect_same_labels(Session& s) {
    std::set<std::string> ours;
    for (auto e : enum_members<E>()) ours.insert(std::string(to_string(e)));
    EXPECT_EQ(db_labels(s, EnumInfo<E>::type_name), ours) << EnumInfo<E>::type_name;
  }

  // Parent rows most tables point at.
  struct Parents {
    Customer customer;
    Employee employee;
    Item item;
  };
  static Parents parents(Session& s) {
    Parents p;
    p.employee = insert(s, Employee{.first_name = "Dana",
                                    .last_name = "Reyes",
                                    .pin_hash = "ab12",
                                    .role = EmployeeRole::manager});
    p.customer = insert(s, Customer{.first_name = "Ann", .last_name = "Lee"});
    p.item = insert(s, Item{.description = "Gold ring"});
    return p;
  }

  static void expect_recent(const std::optional<Timestamp>& t, const char* what) {
    ASSERT_TRUE(t.has_value()) << what;
    EXPECT_LE(utc_now() - *t, std::chrono::microseconds(60s)) << what;
    EXPECT_GE(utc_now() - *t, std::chrono::microseconds(0)) << what;
  }
};

TEST_F(SchemaTest, EveryColumnIsDescribed) {
  Session s;
  testing::expect_described<Customer>(s);
  testing::expect_described<Employee>(s);
  testing::expect_described<Item>(s);
  testing::expect_described<ItemPhoto>(s);
  testing::expect_described<EbayListing>(s);
  testing::expect_described<SpotPrice>(s);
  testing::expect_described<Transaction>(s);
  testing::expect_described<Loan>(s);
  testing::expect_described<LoanEvent>(s);
  testing::expect_described<Register>(s);
  testing::expect_described<CashDrawerSession>(s);
  testing::expect_described<DrawerEvent>(s);
  testing::expect_described<TimeClockEntry>(s);
  testing::expect_described<WantListEntry>(s);
  testing::expect_described<Layaway>(s);
  testing::expect_described<LayawayPayment>(s);
  testing::expect_described<StoreCreditEntry>(s);
  testing::expect_described<Setting>(s);
  testing::expect_described<SmsMessage>(s);
  testing::expect_described<FirearmADEvent>(s);
  testing::expect_described<LeadsReport>(s);
  testing::expect_described<CustomerDocument>(s);
  testing::expect_described<AuditLog>(s);
}

// A row type described outside this header (as the Hub's are) gets the same
// reading, insert defaults and updates.
struct Depot {
  static constexpr std::string_view table = "depots";
  std::string code{};
  std::string global_id{};
  std::optional<Date> opened_on{};
  std::string payload{};
  std::optional<Timestamp> updated_at{};
  static constexpr auto columns() {
    return std::tuple{column("code", &Depot::code, col::key),
                      column("global_id", &Depot::global_id, col::global_id),
                      column("opened_on", &Depot::opened_on),
                      column("payload", &Depot::payload, col::bytea),
                      column("updated_at", &Depot::updated_at, col::updated_at)};
  }
};

TEST_F(SchemaTest, AnyDescribedRowMapsTheSameWay) {
  Session s;
  s.exec("CREATE TEMP TABLE depots (code text PRIMARY KEY, global_id uuid NOT NULL, "
         "opened_on date, payload bytea NOT NULL, updated_at timestamp)",
         Params{});
  const Timestamp then = utc_now() - 1h;
  const std::string bytes("\0\xff\x01", 3);
  Depot d = insert_row(s, Depot{.code = "north", .payload = bytes, .updated_at = then});
  EXPECT_TRUE(is_uuid(d.global_id));
  EXPECT_EQ(d.payload, bytes);
  EXPECT_FALSE(d.opened_on);

  EXPECT_EQ(update_row(s, d, "gone").updated_at, then);
  d.opened_on = 2024y / 2 / 29;
  Depot changed = update_row(s, d, "gone");
  EXPECT_EQ(changed.opened_on, d.opened_on);
  expect_recent(changed.updated_at, "updated_at");

  auto all = read_rows<Depot>(s.exec("SELECT * FROM depots", Params{}));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].global_id, d.global_id);

  d.code = "south";
  EXPECT_THROW(update_row(s, d, "gone"), NotFound);
}

TEST_F(SchemaTest, EveryEnumerationMatchesItsDatabaseType) {
  Session s;
  expect_same_labels<IDType>(s);
  expect_same_labels<ItemStatus>(s);
  expect_same_labels<ItemCategory>(s);
  expect_same_labels<ItemCondition>(s);
  expect_same_labels<Metal>(s);
  expect_same_labels<TransactionType>(s);
  expect_same_labels<TenderType>(s);
  expect_same_labels<DrawerEventType>(s);
  expect_same_labels<LoanStatus>(s);
  expect_same_labels<LoanEventType>(s);
  expect_same_labels<EmployeeRole>(s);
  expect_same_labels<LeadsReportStatus>(s);
  expect_same_labels<LayawayStatus>(s);
}

// ---- Insert defaults

TEST_F(SchemaTest, CustomerInsertFillsIdentityStampsAndFlags) {
  Session s;
  Customer a = insert(s, Customer{.first_name = "Ann", .last_name = "Lee"});
  Customer b = insert(s, Customer{.first_name = "Bo", .last_name = "Lee"});

  EXPECT_GT(a.id, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(is_uuid(a.global_id)) << a.global_id;
  EXPECT_EQ(a.global_id.size(), 36u);
  EXPECT_NE(a.global_id, b.global_id);

  EXPECT_EQ(a.is_banned, false);
  EXPECT_FALSE(a.is_vip);
  EXPECT_FALSE(a.sms_opt_out);
  EXPECT_FALSE(a.is_system);
  expect_recent(a.created_at, "created_at");
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_FALSE(a.origin_store || a.import_ref || a.address || a.date_of_birth || a.id_type ||
               a.phone || a.notes || a.sms_consent_at || a.sms_consent_by_id);

  const std::string preset = uuid4();
  Customer c = insert(s, Customer{.global_id = preset, .first_name = "Cy", .last_name = "Lee"});
  EXPECT_EQ(c.global_id, preset);
  // A second row with that global_id is refused by the unique index.
  try {
    insert(s, Customer{.global_id = preset, .first_name = "Di", .last_name = "Lee"});
    ADD_FAILURE() << "duplicate global_id stored";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation()) << e.what();
  }
}

TEST_F(SchemaTest, InsertHelpersFillEachTablesDefaults) {
  Session s;
  Parents p = parents(s);
  EXPECT_EQ(p.employee.is_active, true);
  EXPECT_FALSE(p.employee.pin_salt);
  expect_recent(p.employee.created_at, "employee created_at");

  EXPECT_EQ(p.item.quantity, 1);
  EXPECT_FALSE(p.item.is_stackable);
  EXPECT_EQ(p.item.status, ItemStatus::available);
  expect_recent(p.item.acquired_at, "acquired_at");
  EXPECT_EQ(p.item.acquired_at, p.item.updated_at);

  Loan loan = insert(s, Loan{.customer_id = p.customer.id,
                             .item_id = p.item.id,
                             .principal = Decimal(100),
                             .due_at = utc_now() + 24h * 30});
  EXPECT_EQ(loan.interest_rate->to_plain(), "0.0300");
  EXPECT_EQ(loan.storage_fee->to_plain(), "3.00");
  EXPECT_EQ(loan.usage_fee->to_plain(), "0.00");
  EXPECT_EQ(loan.amount_paid->to_plain(), "0.00");
  EXPECT_EQ(loan.status, LoanStatus::open);
  EXPECT_EQ(loan.renewal_count, 0);
  EXPECT_FALSE(loan.is_vehicle);
  EXPECT_FALSE(loan.redeemed_at || loan.forfeited_at);
  expect_recent(loan.opened_at, "opened_at");

  Transaction tx = insert(s, Transaction{.type = TransactionType::pawn,
                                         .customer_id = p.customer.id,
                                         .item_id = p.item.id,
                                         .employee_id = p.employee.id,
                                         .amount = Decimal(0)});
  EXPECT_EQ(tx.tender_type, TenderType::cash);
  EXPECT_EQ(tx.quantity, 1);
  EXPECT_FALSE(tx.tax_eaten);
  EXPECT_FALSE(tx.tax_exempt);
  EXPECT_EQ(tx.amount.to_plain(), "0.00");
  EXPECT_FALSE(tx.drawer_session_id || tx.ticket_id || tx.tax_amount || tx.tax_rate ||
               tx.original_transaction_id || tx.notes);
  expect_recent(tx.created_at, "transaction created_at");

  Layaway lay = insert(s, Layaway{.customer_id = p.customer.id,
                                  .item_id = p.item.id,
                                  .employee_id = p.employee.id,
                                  .total_price = Decimal(500)});
  EXPECT_EQ(lay.deposit.to_plain(), "0.00");
  EXPECT_EQ(lay.amount_paid.to_plain(), "0.00");
  EXPECT_EQ(lay.status, LayawayStatus::active);
  EXPECT_FALSE(lay.due_at || lay.completed_at || lay.picked_up_at || lay.cancelled_at);

  Register reg = insert(s, Register{.name = "Front"});
  EXPECT_EQ(reg.active, true);
  EXPECT_FALSE(reg.printer_ip || reg.printer_port || reg.location || reg.notes);

  CashDrawerSession ds = insert(
      s, CashDrawerSession{
             .register_id = reg.id, .employee_id = p.employee.id, .opening_amount = Decimal(0)});
  expect_recent(ds.opened_at, "drawer opened_at");
  EXPECT_FALSE(ds.closed_at || ds.closed_by_id || ds.closing_amount || ds.expected_amount);

  EXPECT_EQ(insert(s, EbayListing{.item_id = p.item.id}).status, "draft");
  EXPECT_EQ(insert(s, SmsMessage{}).status, "queued");
  WantListEntry want =
      insert(s, WantListEntry{.customer_id = p.customer.id, .description = "Fender guitar"});
  EXPECT_EQ(want.status, "open");
  EXPECT_FALSE(want.category || want.max_price || want.fulfilled_at);
  EXPECT_EQ(insert(s, LeadsReport{}).status, LeadsReportStatus::pending);
  TimeClockEntry shift = insert(s, TimeClockEntry{.employee_id = p.employee.id});
  expect_recent(shift.clock_in, "clock_in");
  EXPECT_FALSE(shift.clock_out);

  CustomerDocument doc = insert(
      s, CustomerDocument{
             .customer_id = p.customer.id, .content_type = "image/png", .image_data = "png"});
  EXPECT_EQ(doc.doc_type, "id");
  EXPECT_FALSE(doc.encrypted);
  EXPECT_FALSE(doc.purged_at);

  FirearmADEvent fa = insert(s, FirearmADEvent{.item_id = p.item.id, .event_type = "acquisition"});
  EXPECT_FALSE(fa.occurred_at);  // no insert default
  expect_recent(fa.recorded_at, "recorded_at");

  AuditLog audit = insert(s, AuditLog{.action = "document.capture"});
  expect_recent(audit.occurred_at, "occurred_at");
  EXPECT_FALSE(audit.employee_id || audit.entity_type || audit.entity_id);

  LoanEvent ev = insert(s, LoanEvent{.loan_id = loan.id, .event_type = LoanEventType::opened});
  EXPECT_FALSE(ev.amount);
  EXPECT_TRUE(is_uuid(ev.global_id));
}

// ---- Round trips

// Every column set to a non-default value comes back as written.
TEST_F(SchemaTest, RowsRoundTripThroughInsertAndReader) {
  Session s;
  Parents p = parents(s);
  const Timestamp t = Timestamp(std::chrono::sys_days(2024y / 3 / 9)) + 18h + 30min + 5s + 123456us;
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);

  Customer c = insert(s, Customer{.import_ref = "C-17",
                                  .first_name = "Zoë",
                                  .last_name = "O'Neil",
                                  .date_of_birth = Timestamp(std::chrono::sys_days(1980y / 1 / 2)),
                                  .id_type = IDType::other,
                                  .id_number = "X1",
                                  .phone = "555",
                                  .notes = "multi\nline; DROP TABLE customers",
                                  .is_banned = std::nullopt,
                                  .is_vip = true,
                                  .sms_consent_at = t,
                                  .sms_consent_by_id = p.employee.id,
                                  .sms_consent_method = "verbal",
                                  .created_at = t,
                                  .updated_at = t});
  Customer c2 = read_row<Customer>(s.exec("SELECT * FROM customers WHERE id = $1", c.id).at(0));
  EXPECT_EQ(c2.first_name, "Zoë");
  EXPECT_EQ(c2.notes, "multi\nline; DROP TABLE customers");
  EXPECT_EQ(c2.is_banned, std::nullopt);
  EXPECT_TRUE(c2.is_vip);
  EXPECT_EQ(c2.id_type, IDType::other);
  EXPECT_EQ(c2.created_at, t);  // microseconds kept, no zone shift
  EXPECT_EQ(c2.date_of_birth, Timestamp(std::chrono::sys_days(1980y / 1 / 2)));
  EXPECT_EQ(c2.sms_consent_by_id, p.employee.id);

  Item it = insert(s, Item{.description = "Coin lot",
                           .category = ItemCategory::coins,
                           .condition = ItemCondition::new_,
                           .weight_grams = Decimal("31.1035"),
                           .purity = Decimal("0.9999"),
                           .metal = "palladium",
                           .cost_basis = Decimal("1234.50"),
                           .quantity = 12,
                           .is_stackable = true,
                           .status = ItemStatus::police_hold,
                           .police_hold_until = t});
  Item it2 = read_row<Item>(s.exec("SELECT * FROM items WHERE id = $1", it.id).at(0));
  EXPECT_EQ(it2.condition, ItemCondition::new_);
  EXPECT_EQ(it2.weight_grams, Decimal("31.1035"));
  EXPECT_EQ(it2.purity->to_plain(), "0.9999");
  EXPECT_EQ(it2.cost_basis->to_plain(), "1234.50");
  EXPECT_EQ(it2.metal, "palladium");  // plain text, not the metal type
  EXPECT_EQ(it2.quantity, 12);
  EXPECT_EQ(it2.status, ItemStatus::police_hold);
  EXPECT_EQ(it2.police_hold_until, t);

  ItemPhoto ph = insert(
      s,
      ItemPhoto{
          .item_id = it.id, .content_type = "image/jpeg", .byte_size = 256, .image_data = bytes});
  EXPECT_EQ(ph.image_data, bytes);
  CustomerDocument doc = insert(s, CustomerDocument{.customer_id = c.id,
                                                    .content_type = "application/pdf",
                                                    .image_data = bytes,
                                                    .encrypted = true});
  EXPECT_EQ(doc.image_data, bytes);
  EXPECT_TRUE(doc.encrypted);

  Transaction tx = insert(s, Transaction{.type = TransactionType::forfeiture,
                                         .customer_id = c.id,
                                         .item_id = it.id,
                                         .employee_id = p.employee.id,
                                         .amount = Decimal("99999999.99"),
                                         .tender_type = TenderType::store_credit,
                                         .ticket_id = "0123456789abcdef0123456789abcdef",
                                         .tax_amount = Decimal("7.25"),
                                         .tax_rate = Decimal("0.0825"),
                                         .tax_exempt = true});
  EXPECT_EQ(tx.type, TransactionType::forfeiture);
  EXPECT_EQ(tx.tender_type, TenderType::store_credit);
  EXPECT_EQ(tx.tax_rate->to_plain(), "0.0825");
  EXPECT_TRUE(tx.tax_exempt);

  Layaway lay = insert(s, Layaway{.customer_id = c.id,
                                  .item_id = it.id,
                                  .employee_id = p.employee.id,
                                  .total_price = Decimal(10),
                                  .status = LayawayStatus::completed});
  EXPECT_EQ(lay.status, LayawayStatus::completed);
  LayawayPayment pay = insert(
      s, LayawayPayment{
             .layaway_id = lay.id, .employee_id = p.employee.id, .amount = Decimal("-4.00")});
  EXPECT_EQ(pay.amount, Decimal(-4));

  // Both category columns share one type and read back as the same member.
  WantListEntry want = insert(s, WantListEntry{.customer_id = c.id,
                                               .description = "coins",
                                               .category = ItemCategory::coins,
                                               .status = "someday"});
  EXPECT_EQ(want.category, it2.category);
  EXPECT_EQ(want.status, "someday");

  Setting st = insert(s, Setting{.key = "shop_name", .value = std::nullopt});
  EXPECT_EQ(st.key, "shop_name");
  EXPECT_FALSE(st.value);
  expect_recent(st.updated_at, "setting updated_at");

  // The remaining tables: each accepts a row and reads it back.
  Loan loan = insert(s, Loan{.customer_id = c.id,
                             .item_id = it.id,
                             .principal = Decimal(50),
                             .due_at = t,
                             .is_vehicle = true,
                             .vehicle_vin = "VIN1"});
  EXPECT_EQ(loan.due_at, t);
  EXPECT_EQ(loan.vehicle_vin, "VIN1");
  EXPECT_EQ(insert(s, LoanEvent{.loan_id = loan.id,
                                .event_type = LoanEventType::payment,
                                .amount = Decimal(5),
                                .payment_type = "interest"})
                .payment_type,
            "interest");
  EXPECT_EQ(
      insert(s, SpotPrice{.metal = Metal::platinum, .price_per_troy_oz = Decimal("999999.9999")})
          .price_per_troy_oz.to_plain(),
      "999999.9999");
  CashDrawerSession ds =
      insert(s, CashDrawerSession{.employee_id = p.employee.id, .opening_amount = Decimal(100)});
  EXPECT_EQ(insert(s, DrawerEvent{.session_id = ds.id,
                                  .event_type = DrawerEventType::cash_drop,
                                  .amount = Decimal(20)})
                .event_type,
            DrawerEventType::cash_drop);
  EXPECT_EQ(
      insert(s,
             StoreCreditEntry{.customer_id = c.id, .amount = Decimal("25.00"), .reason = "manual"})
          .amount.to_plain(),
      "25.00");
  EXPECT_EQ(insert(s, SmsMessage{.customer_id = c.id,
                                 .loan_id = loan.id,
                                 .layaway_id = lay.id,
                                 .kind = "manual",
                                 .status = "accepted"})
                .loan_id,
            loan.id);
  EXPECT_EQ(
      insert(s, LeadsReport{.transaction_ids = "[1, 2]", .status = LeadsReportStatus::submitted})
          .status,
      LeadsReportStatus::submitted);
  EXPECT_EQ(
      insert(s, EbayListing{.item_id = it.id, .suggested_price = Decimal("12.00")}).suggested_price,
      Decimal(12));
  EXPECT_EQ(insert(s, AuditLog{.employee_id = p.employee.id,
                               .action = "loan.open",
                               .entity_type = "loan",
                               .entity_id = loan.id})
                .entity_id,
            loan.id);
}

// ---- Column limits, refused by the database in the session that wrote them

TEST_F(SchemaTest, NumericColumnsRefuseValuesPastTheirPrecision) {
  struct Case {
    const char* what;
    std::function<void(Session&)> write;
    bool stored;
  };
  auto money = [&](const char* v) {
    return [=](Session& s) { insert(s, Item{.description = "m", .cost_basis = Decimal(v)}); };
  };
  auto purity = [&](const char* v) {
    return [=](Session& s) { insert(s, Item{.description = "p", .purity = Decimal(v)}); };
  };
  auto weight = [&](const char* v) {
    return [=](Session& s) { insert(s, Item{.description = "w", .weight_grams = Decimal(v)}); };
  };
  auto spot = [&](const char* v) {
    return [=](Session& s) {
      insert(s, SpotPrice{.metal = Metal::gold, .price_per_troy_oz = Decimal(v)});
    };
  };
  const Case cases[] = {
      {"money max", money("99999999.99"), true},
      {"money min", money("-99999999.99"), true},
      {"money 1e8", money("100000000.00"), false},
      {"money -1e8", money("-100000000.00"), false},
      {"purity 9.9999", purity("9.9999"), true},
      {"purity 10", purity("10"), false},
      {"weight 999999.9999", weight("999999.9999"), true},
      {"weight 1e6", weight("1000000"), false},
      {"spot 1e6", spot("1000000"), false},
  };
  for (const Case& c : cases) {
    Session s;
    if (c.stored) {
      EXPECT_NO_THROW(c.write(s)) << c.what;
    } else {
      EXPECT_THROW(c.write(s), DbError) << c.what;
    }
  }

  // More decimals than the scale: the database rounds.
  Session s;
  Item r = insert(
      s, Item{.description = "r", .purity = Decimal("0.99995"), .cost_basis = Decimal("1.005")});
  EXPECT_EQ(r.cost_basis->to_plain(), "1.01");
  EXPECT_EQ(r.purity->to_plain(), "1.0000");
}

TEST_F(SchemaTest, TextLimitsAndRequiredColumnsAreEnforced) {
  const std::vector<std::pair<const char*, std::function<void(Session&)>>> refused = {
      {"state over 2",
       [](Session& s) {
         insert(s, Customer{.first_name = "a", .last_name = "b", .state = "ABC"});
       }},
      {"unknown employee",
       [](Session& s) {
         insert(s, Customer{.first_name = "a", .last_name = "b", .sms_consent_by_id = 999999});
       }},
      {"want status over 20",
       [](Session& s) {
         Customer c = insert(s, Customer{.first_name = "a", .last_name = "b"});
         insert(s, WantListEntry{
                       .customer_id = c.id, .description = "x", .status = std::string(21, 's')});
       }},
      {"transaction without parents",
       [](Session& s) {
         insert(s, Transaction{.type = TransactionType::sale, .amount = Decimal(1)});
       }},
  };
  for (const auto& [what, write] : refused) {
    Session s;
    EXPECT_THROW(write(s), DbError) << what;
  }
}

// ---- Updates

TEST_F(SchemaTest, UpdateMovesUpdatedAtOnlyWhenSomethingChanged) {
  const Timestamp then = utc_now() - 1h;
  Customer c;
  {
    Session s;
    c = insert(
        s,
        Customer{.first_name = "Ann", .last_name = "Lee", .created_at = then, .updated_at = then});
    s.commit();
  }
  Session s;
  Customer same = update(s, c);
  EXPECT_EQ(same.updated_at, then);

  c.notes = "prefers cash";
  Customer changed = update(s, c);
  EXPECT_EQ(changed.notes, "prefers cash");
  EXPECT_EQ(changed.id, c.id);
  EXPECT_EQ(changed.global_id, c.global_id);
  EXPECT_EQ(changed.created_at, then);
  expect_recent(changed.updated_at, "updated_at");

  // A row built without its creation stamp keeps the stored one.
  Customer partial = changed;
  partial.created_at.reset();
  EXPECT_EQ(update(s, partial).created_at, then);

  Setting st = insert(s, Setting{.key = "tax_rate", .value = "0.07", .updated_at = then});
  EXPECT_EQ(update(s, st).updated_at, then);
  st.value = "0.08";
  Setting st2 = update(s, st);
  EXPECT_EQ(st2.value, "0.08");
  expect_recent(st2.updated_at, "setting updated_at");

  Customer gone = c;
  gone.id = 99999999;
  EXPECT_THROW(update(s, gone), NotFound);
}

// An edit writes only what it changed: a column another writer changed in
// the meantime keeps that writer's value, and an edit that changes nothing
// writes nothing (the stamp stays).
TEST_F(SchemaTest, ChangedColumnsUpdateLeavesTheOtherColumnsAlone) {
  const Timestamp then = utc_now() - 1h;
  Session s;
  const Item before = insert(s, Item{.description = "Lamp",
                                     .category = ItemCategory::electronics,
                                     .weight_grams = Decimal("2.5000"),
                                     .shelf_location = "A1",
                                     .updated_at = then});
  auto stored = [&] {
    return read_row<Item>(s.exec("SELECT * FROM items WHERE id = $1", before.id).at(0));
  };
  EXPECT_FALSE(update_changed(s, before, before));
  EXPECT_EQ(stored().updated_at, then);

  s.exec("UPDATE items SET shelf_location = 'B7', notes = 'moved' WHERE id = $1", before.id);
  Item after = before;
  after.category = ItemCategory::tools;
  after.weight_grams.reset();
  after.acquired_at.reset();  // an unset stamp keeps the stored one
  EXPECT_TRUE(update_changed(s, before, after));
  const Item now = stored();
  EXPECT_EQ(now.category, ItemCategory::tools);
  EXPECT_FALSE(now.weight_grams.has_value());
  EXPECT_EQ(now.shelf_location, "B7");
  EXPECT_EQ(now.notes, "moved");
  EXPECT_EQ(now.acquired_at, before.acquired_at);
  expect_recent(now.updated_at, "updated_at");
}

// Each table that changes after insert takes a change through update().
TEST_F(SchemaTest, EveryUpdateWritesTheChangeBack) {
  Session s;
  Parents p = parents(s);
  const Timestamp t = utc_now() - 2h;

  p.employee.is_active = false;
  EXPECT_EQ(update(s, p.employee).is_active, false);

  p.item.status = ItemStatus::returned;
  p.item.condition = ItemCondition::new_;
  Item it = update(s, p.item);
  EXPECT_EQ(it.status, ItemStatus::returned);
  EXPECT_EQ(it.condition, ItemCondition::new_);
  EXPECT_EQ(it.acquired_at, p.item.acquired_at);

  EbayListing li = insert(s, EbayListing{.item_id = it.id, .updated_at = t});
  EXPECT_EQ(update(s, li).updated_at, t);
  li.status = "published";
  li.published_at = t;
  EbayListing li2 = update(s, li);
  EXPECT_EQ(li2.published_at, t);
  EXPECT_GT(*li2.updated_at, t);

  Loan loan = insert(
      s,
      Loan{.customer_id = p.customer.id, .item_id = it.id, .principal = Decimal(80), .due_at = t});
  loan.status = LoanStatus::renewed;
  loan.renewal_count = 1;
  loan.amount_paid = Decimal("10.50");
  Loan loan2 = update(s, loan);
  EXPECT_EQ(loan2.status, LoanStatus::renewed);
  EXPECT_EQ(loan2.amount_paid->to_plain(), "10.50");

  Register reg = insert(s, Register{.name = "Back"});
  reg.active = false;
  reg.printer_port = 9100;
  EXPECT_EQ(update(s, reg).printer_port, 9100);

  CashDrawerSession ds = insert(
      s, CashDrawerSession{
             .register_id = reg.id, .employee_id = p.employee.id, .opening_amount = Decimal(100)});
  ds.closed_at = t;
  ds.closed_by_id = p.employee.id;
  ds.expected_amount = Decimal("100.00");
  EXPECT_EQ(update(s, ds).closed_by_id, p.employee.id);

  TimeClockEntry shift = insert(s, TimeClockEntry{.employee_id = p.employee.id});
  shift.clock_in = t;  // a correction replaces the start
  shift.edit_reason = "forgot to clock in";
  EXPECT_EQ(update(s, shift).clock_in, t);

  WantListEntry want =
      insert(s, WantListEntry{.customer_id = p.customer.id, .description = "drill"});
  want.status = "fulfilled";
  want.category = ItemCategory::tools;
  EXPECT_EQ(update(s, want).category, ItemCategory::tools);

  Layaway lay = insert(s, Layaway{.customer_id = p.customer.id,
                                  .item_id = it.id,
                                  .employee_id = p.employee.id,
                                  .total_price = Decimal(40)});
  lay.status = LayawayStatus::fully_paid;
  EXPECT_EQ(update(s, lay).status, LayawayStatus::fully_paid);

  SmsMessage sms = insert(s, SmsMessage{.status = "accepted"});
  sms.status = "delivered";
  sms.delivery_checked_at = t;
  EXPECT_EQ(update(s, sms).status, "delivered");

  LeadsReport rep = insert(s, LeadsReport{.filename = "leads.csv"});
  rep.status = LeadsReportStatus::submitted;
  EXPECT_EQ(update(s, rep).status, LeadsReportStatus::submitted);

  CustomerDocument doc = insert(s, CustomerDocument{.customer_id = p.customer.id,
                                                    .content_type = "image/jpeg",
                                                    .byte_size = 3,
                                                    .image_data = "abc"});
  doc.image_data.clear();  // the retention purge
  doc.purged_at = t;
  CustomerDocument purged = update(s, doc);
  EXPECT_TRUE(purged.image_data.empty());
  EXPECT_EQ(purged.byte_size, 3);
  EXPECT_EQ(purged.captured_at, doc.captured_at);
}

}  // namespace
}  // namespace corvance
