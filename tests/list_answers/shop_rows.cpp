/*
 * Fills a shop's tables with rows worked out from a row number g, so the same two inputs give the
 * same data on each run. Each statement is one INSERT, the larger ones over generate_series, and
 * remainders of g choose which columns are null, blank, tied or odd. seed_shop_rows runs them
 * parents first on the session it is handed, since loans, layaways and transactions name customers
 * and items by ids worked out the same way. Nothing here commits, so other sessions see the rows
 * once the caller has committed.
 */
#include "list_answers/shop_rows.h"

namespace corvance::testing {

namespace {

// $1 the rows, $2 the notes' length; each table's rows written in a
// scrambled order of ids, where nothing refers to an earlier row.
constexpr const char* kEmployees =
    "INSERT INTO employees (id, first_name, last_name, pin_hash, role) VALUES "
    "(9001, 'Ann', 'Teller', 'unused-9001', 'associate'), (9002, 'Bö', 'Ølund', 'unused-9002', 'manager') "
    "ON CONFLICT (id) DO NOTHING";

// There is no ON CONFLICT here, so ids 1 and 2 must be free. The drawer sessions below refer to
// both.
constexpr const char* kRegisters =
    "INSERT INTO registers (id, name, created_at) VALUES (1, 'Front', '2020-01-01'), (2, 'Back ✓', '2020-01-01')";

// One session on each register. Transactions take session 1, session 2 or none by g % 3, so their
// list meets both registers and rows without one.
constexpr const char* kSessions =
    "INSERT INTO cash_drawer_sessions (id, employee_id, opened_at, opening_amount, register_id) VALUES "
    "(1, 9001, '2020-01-01', 100, 1), (2, 9002, '2020-01-02', 50.5, 2)";

// The sort key scrambles the rows: for 60 rows 7919 % 60 is 59, so g = 60 gets key 0, g = 59 gets
// key 1, and the ids are written downwards. The product is a 32-bit integer, which holds up to
// 271,181 rows. $2 is a divisor and must be at least 1: with $2 = 3, customer 10's note repeats 1
// + 70 % 3 = 2 times. Where two CASE tests match, the first wins, so customer 143 is banned rather
// than null.
constexpr const char* kCustomers =
    "INSERT INTO customers (id, first_name, last_name, phone, address, city, state, zip_code, date_of_birth, "
    "id_type, id_number, id_state, email, notes, is_banned, created_at, is_vip, sms_opt_out, sms_consent_at, "
    "sms_consent_by_id, sms_consent_method, sms_consent_phone) "
    "SELECT g, 'First' || g, (ARRAY['Smith', 'Jones', 'Ölund', 'de la Cruz', 'O''Brien', 'smith', 'Zhang 张'])[1 + g % 7], "
    "CASE WHEN g % 3 = 0 THEN NULL ELSE '555-' || lpad((g % 10000)::text, 4, '0') END, "
    "CASE WHEN g % 4 = 0 THEN NULL WHEN g % 4 = 1 THEN '' ELSE g || ' Main St' END, 'Lansing', 'MI', "
    "'4890' || (g % 10), CASE WHEN g % 5 = 0 THEN NULL ELSE timestamp '1960-01-01' + g * interval '3 days' END, "
    "CASE WHEN g % 6 = 0 THEN 'drivers_license'::idtype END, CASE WHEN g % 6 = 0 THEN 'D' || g END, "
    "CASE WHEN g % 6 = 0 THEN 'MI' END, CASE WHEN g % 8 = 0 THEN 'c' || g || '@example.com' END, "
    "CASE WHEN g % 9 = 0 THEN NULL ELSE repeat('note \"' || g || '\" \\ é ', 1 + (g * 7) % $2) END, "
    "CASE WHEN g % 11 = 0 THEN true WHEN g % 13 = 0 THEN NULL ELSE false END, "
    "timestamp '2021-03-04 05:06:07.123456' + g * interval '1 minute' + (g % 2) * interval '0.5 second', "
    "g % 10 = 0, g % 12 = 0, CASE WHEN g % 3 = 1 THEN timestamp '2022-01-01' + g * interval '1 hour' END, "
    "CASE WHEN g % 3 = 1 THEN 9001 END, CASE WHEN g % 3 = 1 THEN 'verbal' END, "
    "CASE WHEN g % 3 = 1 THEN CASE WHEN g % 2 = 0 THEN '555-' || lpad((g % 10000)::text, 4, '0') ELSE '555-0000' END END "
    "FROM generate_series(1, $1::int) g ORDER BY (g * 7919) % $1::int, g";

// Takes the id just past the customers, which no row below refers to. The last name Smith makes a
// search for "smi" match this row too unless is_system is filtered out.
constexpr const char* kWalkIn =
    "INSERT INTO customers (id, first_name, last_name, is_system, created_at) "
    "VALUES ($1::int + 1, 'Walk-in', 'Smith', true, '2020-01-01')";

constexpr const char* kItems =
    "INSERT INTO items (id, description, category, serial_number, condition, weight_grams, purity, cost_basis, "
    "asking_price, status, acquired_at, hold_until, shelf_location, notes, metal, police_hold_until, "
    "police_hold_reason, resale_hold_until, sub_category, quantity, is_stackable, brand, firearm_manufacturer, "
    "firearm_model, firearm_caliber) "
    "SELECT g, 'Item ' || g || ' — ring', (ARRAY['jewelry', 'electronics', 'tools', 'firearms']::itemcategory[])[1 + g % 4], "
    "CASE WHEN g % 2 = 0 THEN 'SN' || g END, CASE WHEN g % 3 = 0 THEN 'good'::itemcondition END, "
    "CASE WHEN g % 4 = 0 THEN 3.1400 + g END, CASE WHEN g % 4 = 0 THEN 0.585 END, (g % 97) * 1.5, "
    "CASE WHEN g % 5 = 0 THEN 0 ELSE (g % 89) * 2.25 + 0.005 END, "
    "(ARRAY['available', 'available', 'available', 'sold', 'in_loan', 'police_hold']::itemstatus[])[1 + g % 6], "
    "timestamp '2020-02-02' + g * interval '1 day', "
    "CASE WHEN g % 7 = 0 THEN timestamp '2099-01-01' WHEN g % 7 = 1 THEN timestamp '2020-01-01' END, "
    "CASE WHEN g % 2 = 1 THEN 'B' || (g % 12) WHEN g % 4 = 0 THEN '' END, "
    "repeat('long note ' || g || ' ', 1 + (g * 5) % ($2 * 3)), CASE WHEN g % 4 = 0 THEN 'gold' END, "
    "CASE WHEN g % 6 = 5 THEN CASE WHEN g % 12 = 5 THEN timestamp '2020-05-05' ELSE timestamp '2099-05-05' END END, "
    "CASE WHEN g % 6 = 5 THEN 'case ' || g END, CASE WHEN g % 8 = 3 THEN timestamp '2099-09-09' END, "
    "CASE WHEN g % 3 = 1 THEN 'rings' WHEN g % 3 = 2 THEN '  ' END, 1 + g % 3, g % 9 = 0, "
    "CASE WHEN g % 2 = 0 THEN 'Brand' END, CASE WHEN g % 4 = 3 THEN 'Colt' END, CASE WHEN g % 4 = 3 THEN 'M1911' END, "
    "CASE WHEN g % 4 = 3 THEN '.45' END "
    "FROM generate_series(1, $1::int / 2) g ORDER BY (g * 7919) % ($1::int / 2), g";

// Loan g / 4 pledges item g, so loan 1 is on item 4 and no item has two loans. Due dates tie on
// purpose of the lists' order: g = 4 and g = 8 both give g / 12 = 0 and fall due on 2023-02-01,
// leaving the id to decide. Multiples of 3 share a due date in 2099 and belong to customer 1.
constexpr const char* kLoans =
    "INSERT INTO loans (id, customer_id, item_id, principal, interest_rate, storage_fee, opened_at, due_at, status, "
    "renewal_count, amount_paid, is_vehicle) "
    "SELECT g / 4, CASE WHEN g % 3 = 0 THEN 1 ELSE 1 + (g * 7) % $1::int END, g, 100 + g % 50 * 10.5, 0.2, "
    "CASE WHEN g % 8 = 0 THEN 5 END, timestamp '2023-01-01' + g * interval '1 hour', "
    "CASE WHEN g % 3 = 0 THEN timestamp '2099-01-01' ELSE timestamp '2023-02-01' + (g / 12) * interval '1 day' END, "
    "(ARRAY['open', 'renewed', 'redeemed', 'forfeited']::loanstatus[])[1 + (g / 4) % 4], (g / 4) % 3, 0, false "
    "FROM generate_series(4, $1::int / 2, 4) g ORDER BY (g * 7919) % $1::int, g";

// Hangs all its events on loan 1, which exists once $1 is at least 8. Halving g makes pairs that
// share a time: events 2 and 3 both occur at 01:00.
constexpr const char* kLoanHistory =
    "INSERT INTO loan_events (loan_id, event_type, amount, occurred_at, notes) "
    "SELECT 1, (ARRAY['opened', 'renewed', 'payment', 'waived']::loaneventtype[])[1 + g % 4], "
    "CASE WHEN g % 5 = 0 THEN NULL ELSE g * 1.005 END, timestamp '2023-01-01' + (g / 2) * interval '1 hour', "
    "CASE WHEN g % 6 = 0 THEN NULL ELSE repeat('event ' || g || ' ', 1 + g % $2) END "
    "FROM generate_series(1, $1::int) g ORDER BY (g * 7919) % $1::int, g";

// Opening days tie in pairs (g = 2 and g = 3), so the id has to break the tie. Only g % 7 = 4, the
// status 'completed', gets a completion time.
constexpr const char* kLayaways =
    "INSERT INTO layaways (id, customer_id, item_id, employee_id, total_price, deposit, amount_paid, status, "
    "opened_at, due_at, completed_at, notes) "
    "SELECT g, 1 + g % $1::int, 1 + (g * 3) % ($1::int / 2), 9001, 200 + g * 0.25, 20, 20 + g % 50, "
    "(ARRAY['active', 'partially_paid', 'fully_paid', 'picked_up', 'completed', 'cancelled', 'defaulted']::layawaystatus[])[1 + g % 7], "
    "timestamp '2023-05-05' + (g / 2) * interval '1 day', timestamp '2023-08-05' + g * interval '1 day', "
    "CASE WHEN g % 7 = 4 THEN timestamp '2023-09-09' END, CASE WHEN g % 2 = 0 THEN 'lay ' || g END "
    "FROM generate_series(1, $1::int / 10) g ORDER BY (g * 7919) % ($1::int / 10), g";

// The remainders line up: g % 10 = 2 is a sale and is then also paid by check, since g % 5 = 2. A
// refund (g % 10 = 9) names the sale seven rows back, as 9 names 2. Times tie in threes. Amounts
// start to repeat after 500 rows, so 1 and 501 are both 1.371.
constexpr const char* kTransactions =
    "INSERT INTO transactions (id, type, customer_id, item_id, employee_id, amount, notes, created_at, tender_type, "
    "drawer_session_id, tax_amount, tax_rate, tax_eaten, quantity, original_transaction_id) "
    "SELECT g, (ARRAY['pawn', 'buy', 'sale', 'layaway', 'renewal', 'redemption', 'forfeiture', 'payment', 'writeoff', "
    "'refund']::transactiontype[])[1 + g % 10], CASE WHEN g % 5 = 0 THEN 1 ELSE 1 + (g * 13) % $1::int END, "
    "1 + (g * 7) % ($1::int / 2), CASE WHEN g % 2 = 0 THEN 9001 ELSE 9002 END, (g % 500) * 1.37 + 0.001, "
    "CASE WHEN g % 4 = 0 THEN NULL ELSE repeat('t' || g || ' ', 1 + g % $2) END, "
    "timestamp '2024-01-01' + (g / 3) * interval '1 minute', "
    "(ARRAY['cash', 'card', 'check', 'other', 'store_credit']::tendertype[])[1 + g % 5], "
    "CASE WHEN g % 3 = 0 THEN NULL WHEN g % 3 = 1 THEN 1 ELSE 2 END, "
    "CASE WHEN g % 10 = 2 THEN 0.06 * ((g % 500) * 1.37) END, CASE WHEN g % 10 = 2 THEN 0.06 END, g % 20 = 2, "
    "CASE WHEN g % 7 = 0 THEN 0 ELSE 1 + g % 2 END, CASE WHEN g % 10 = 9 AND g > 7 THEN g - 7 END "
    "FROM generate_series(1, $1::int) g ORDER BY (g * 7919) % $1::int, g";

// In id order: a correction names an earlier entry.
constexpr const char* kBook =
    "INSERT INTO firearm_ad_events (id, item_id, event_type, occurred_at, recorded_at, source_name, "
    "transferee_name, form_4473_serial, corrects_event_id, employee_id, notes) "
    "SELECT g, 1 + (g * 3) % ($1::int / 2), (ARRAY['acquisition', 'disposition', 'correction'])[1 + g % 3], "
    "CASE WHEN g % 10 = 0 THEN NULL ELSE timestamp '2022-01-01' + (g / 4) * interval '1 day' END, "
    "timestamp '2022-06-01' + g * interval '1 second', CASE WHEN g % 2 = 0 THEN 'Seller ' || g END, "
    "CASE WHEN g % 2 = 1 THEN 'Buyer ' || g END, CASE WHEN g % 3 = 1 THEN 'F' || g END, "
    "CASE WHEN g % 3 = 2 AND g > 2 THEN g - 2 END, CASE WHEN g % 4 = 0 THEN NULL ELSE 9001 END, "
    "repeat('book ' || g || ' ', 1 + g % ($2 * 3)) "
    "FROM generate_series(1, $1::int / 2) g ORDER BY g";

}  // namespace

// Apart from the employees, the tables must hold none of these ids. Explicit ids don't advance an
// id sequence, so a later insert that relies on one may collide. Below 10 rows there are no
// layaways.
void seed_shop_rows(db::Session& s, int rows, int text) {
  s.exec(kEmployees);
  s.exec(kRegisters);
  s.exec(kSessions);
  s.exec(kCustomers, rows, text);
  // Statements that use only $1 are passed only `rows`, as the parameters must match the
  // statement's.
  s.exec(kWalkIn, rows);
  s.exec(kItems, rows, text);
  s.exec(kLoans, rows);
  s.exec(kLoanHistory, rows, text);
  s.exec(kLayaways, rows);
  s.exec(kTransactions, rows, text);
  // Needs the items and employee 9001. From entry 5 on, a correction points two entries back, as 5
  // points to 3; entry 2 is a correction that points to none.
  s.exec(kBook, rows, text);
}

}  // namespace corvance::testing
