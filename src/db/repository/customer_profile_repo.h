#pragma once
// One customer's dealings rolled up for the counter: lifetime spend, money
// paid out, loan payments, loan reliability, the open principal, and the
// newest transactions. Read only; the transaction log is the activity feed.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"
#include "db/session.h"

namespace corvance::customer_profile_repo {

// The timeline holds at most this many of the newest transactions.
inline constexpr std::size_t TIMELINE_LIMIT = 100;

// Money to the cent; absent counts as 0.00.
Decimal _f(const std::optional<Decimal>& value);

struct Metrics {
  Decimal total_spent{}, total_paid_out{}, total_loan_payments{};
  long long loans_total = 0, loans_active = 0, loans_redeemed = 0, loans_forfeited = 0;
  // Of the closed loans (redeemed or forfeited); none while none closed.
  std::optional<double> redemption_rate{}, default_rate{};
  Decimal avg_loan_size{}, open_loan_balance{};
  long long layaways_total = 0, transactions_total = 0;
  std::optional<Timestamp> first_seen{}, last_seen{};
};

struct TimelineEntry {
  long long id = 0;
  std::optional<Timestamp> date{};
  db::TransactionType type{};
  Decimal amount{};
  db::TenderType tender{};
  long long item_id = 0;
  std::optional<std::string> item_description{};
  std::optional<std::string> notes{};
  bool refundable = false;  // a sale not yet refunded
  bool refunded = false;
};

struct Profile {
  long long customer_id = 0;
  Metrics metrics{};
  std::vector<TimelineEntry> timeline{};  // newest first
};

// The roll-up for the id. The customer is not checked: an id without rows
// gives the empty roll-up. The customer's transactions and loans are read a
// page at a time (`hold` told each page's size first), and only the
// timeline's rows are kept.
Profile get_profile(long long customer_id, db::Session* db = nullptr, const db::PageHold& hold = {});

}  // namespace corvance::customer_profile_repo
