#pragma once
// Layaways: an item reserved for one customer at an agreed price against a
// deposit and later payments, until it is paid off and picked up, or the
// layaway is cancelled, defaulted or refunded.
//
// Every sum that moves is written twice: as a payment row of the layaway
// (negative for money paid back) and as a transaction row (`layaway` in,
// `refund` out) stamped with the open drawer session, which the drawer's
// expected cash, the journal and the reports count.
//
// The writers lock the layaway row, commit the session they work in (a
// caller's too) and return the layaway read back; they return none when the
// layaway is missing or in a status the operation does not accept, having
// written nothing. Reads never commit. No input checks here: the routes make
// them.
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::layaway_repo {

// Where a payment or a cancellation is accepted.
inline const std::vector<db::LayawayStatus> PAYABLE_STATUSES = {db::LayawayStatus::active,
                                                                db::LayawayStatus::partially_paid};
// Where a refund is accepted.
inline const std::vector<db::LayawayStatus> REFUNDABLE_STATUSES = {
    db::LayawayStatus::active, db::LayawayStatus::partially_paid, db::LayawayStatus::fully_paid};

// total_price - amount_paid, not clamped (negative after an overpayment).
Decimal layaway_balance(const db::Layaway& layaway);

struct NewLayaway {
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal total_price{};
  Decimal deposit = Decimal("0.00");
  std::optional<Timestamp> due_at = std::nullopt;  // none: now + layaway_term_days
  std::optional<std::string> notes = std::nullopt;
  db::TenderType tender_type = db::TenderType::cash;
};
// `active` with the item on_layaway whatever its status was; a deposit of
// the whole price opens it `fully_paid` (completed, the item
// awaiting_pickup), as a payment that clears the balance leaves it.
// NoOpenDrawerError when the shop requires an open drawer and none is.
db::Layaway open_layaway(const NewLayaway& l, db::Session* db = nullptr);

// None when the layaway takes no payments (paid off, picked up, cancelled);
// DomainError, naming the balance, for an amount above what is still owed.
std::optional<db::Layaway> add_layaway_payment(long long layaway_id, long long employee_id,
                                               const Decimal& amount,
                                               std::optional<std::string> notes = std::nullopt,
                                               db::TenderType tender_type = db::TenderType::cash,
                                               db::Session* db = nullptr);

// fully_paid -> picked_up; the item is sold. An active or partially paid
// layaway with nothing left to pay (opened before a whole-price deposit paid
// it off) is picked up too.
std::optional<db::Layaway> pickup_layaway(long long layaway_id, db::Session* db = nullptr);

// active/partially_paid -> cancelled (or defaulted); the shop keeps what was
// paid and the item goes back on sale.
std::optional<db::Layaway> cancel_layaway(long long layaway_id, bool defaulted = false,
                                          std::optional<std::string> notes = std::nullopt,
                                          db::Session* db = nullptr);

// Pays back `amount` (none: everything paid) and cancels. DomainError when
// nothing was paid, or the amount is not above zero or above what was paid.
std::optional<db::Layaway> refund_layaway(long long layaway_id, long long employee_id,
                                          std::optional<Decimal> amount = std::nullopt,
                                          std::optional<std::string> notes = std::nullopt,
                                          db::TenderType tender_type = db::TenderType::cash,
                                          db::Session* db = nullptr);

std::optional<db::Layaway> get_layaway_by_id(long long layaway_id, db::Session* db = nullptr);
// Newest opened first; only one status when given.
std::vector<db::Layaway> list_layaways(std::optional<db::LayawayStatus> status = std::nullopt,
                                       db::Session* db = nullptr);
// The same, each row handed to `each` as it is read, a page at a time.
void list_layaways(std::optional<db::LayawayStatus> status, const db::EachRow<db::Layaway>& each,
                   db::Session* db = nullptr);
// Oldest paid first (then by id).
std::vector<db::LayawayPayment> get_layaway_payments(long long layaway_id,
                                                     db::Session* db = nullptr);

}  // namespace corvance::layaway_repo
