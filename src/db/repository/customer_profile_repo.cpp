/*
 * Builds one customer's roll-up in two paged passes, over transactions and then loans, adding up
 * sums and counts as the rows go by. Only the newest transactions are kept in memory; their item
 * descriptions and refund state are fetched afterwards and joined on to form the timeline. Sums
 * stay unrounded until _f() brings them to the cent as the metrics are filled in.
 */
#include "db/repository/customer_profile_repo.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/money.h"
#include "db/repository/loan_repo.h"
#include "db/repository/transaction_repo.h"
#include "db/schema.h"

namespace corvance::customer_profile_repo {

namespace {

using db::LoanStatus;
using db::TransactionType;

const Decimal ZERO("0.00");

// The timeline depends on this order: get_profile() keeps the first rows it is handed and does not
// sort them again.
constexpr std::string_view kTransactions =
    "SELECT * FROM transactions WHERE customer_id = $1 ORDER BY created_at DESC";
constexpr std::string_view kLoans = "SELECT * FROM loans WHERE customer_id = $1";
constexpr std::string_view kLayawayCount = "SELECT count(*) FROM layaways WHERE customer_id = $1";
constexpr std::string_view kItems = "SELECT id, description FROM items WHERE id = ANY($1::bigint[])";

// No rate rather than 0 when nothing has closed. With 3 loans redeemed and 1 forfeited, the whole
// is 4 and the rates are 0.75 and 0.25.
std::optional<double> rate(long long part, long long whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

Decimal _f(const std::optional<Decimal>& value) { return quantize_money(value.value_or(ZERO)); }

Profile get_profile(long long customer_id, db::Session* db, const db::PageHold& hold) {
  return db::with_session(db, [&](db::Session& s) {
    const db::Params by_customer{db::to_param(customer_id)};
    Decimal spent = ZERO, paid_out = ZERO, loan_payments = ZERO;
    long long transactions = 0;
    std::optional<Timestamp> first_seen, last_seen;
    // Widens the first and last seen range by one time; an absent time leaves it alone. Both
    // passes call it, so a loan opened before the first transaction moves first_seen back.
    // Layaways are only counted and do not touch the range.
    auto see = [&](const std::optional<Timestamp>& t) {
      if (!t) return;
      if (!first_seen || *t < *first_seen) first_seen = t;
      if (!last_seen || *t > *last_seen) last_seen = t;
    };
    // Newest first: the first rows are the timeline's.
    std::vector<db::Transaction> newest;
    db::each_row<db::Transaction>(s, kTransactions, by_customer, hold, [&](const db::Transaction& t) {
      ++transactions;
      // A refund lowers the spend: a sale of 100.00 and a refund of 30.00 leave 70.00. Types that
      // reach the default add to no sum but are still counted and can appear in the timeline.
      switch (t.type) {
        case TransactionType::sale: spent += t.amount; break;
        case TransactionType::refund: spent -= t.amount; break;
        case TransactionType::buy: paid_out += t.amount; break;
        case TransactionType::renewal:
        case TransactionType::redemption:
        case TransactionType::payment: loan_payments += t.amount; break;
        default: break;
      }
      see(t.created_at);
      // Every row is counted and summed, but past the limit it is not kept, so memory does not
      // grow with the customer's history.
      if (newest.size() < TIMELINE_LIMIT) newest.push_back(t);
    });

    long long loans_total = 0, active = 0, redeemed = 0, forfeited = 0;
    Decimal principal_total = ZERO, open_balance = ZERO;
    db::each_row<db::Loan>(s, kLoans, by_customer, hold, [&](const db::Loan& l) {
      ++loans_total;
      principal_total += l.principal;
      const auto st = l.status;
      // A renewed loan is still running, so it counts as active and its balance as open. Loans in
      // a status not named here add only to the total and the principal.
      if (st == LoanStatus::open || st == LoanStatus::renewed) {
        ++active;
        open_balance += loan_repo::loan_balance(l);
      } else if (st == LoanStatus::redeemed) {
        ++redeemed;
      } else if (st == LoanStatus::forfeited) {
        ++forfeited;
      }
      see(l.opened_at);
    });
    const long long layaways = s.exec(kLayawayCount, customer_id)[0][0].int64();

    std::set<long long> item_ids;
    for (const auto& t : newest)
      if (t.item_id) item_ids.insert(t.item_id);
    std::map<long long, std::string> items;
    if (!item_ids.empty())
      for (db::Row r : s.exec(kItems, db::id_array(item_ids)))
        items[r["id"].int64()] = r["description"].text();

    const std::set<long long> refunded = transaction_repo::refunded_sale_ids(s, customer_id);

    const long long closed = redeemed + forfeited;
    // Averages over all loans, closed or not, and guards the division when there are none.
    // Principals of 1000.00 over 3 loans come out as 333.33 once rounded.
    const Decimal avg = loans_total ? principal_total / Decimal(loans_total) : ZERO;

    Profile out;
    out.customer_id = customer_id;
    Metrics& m = out.metrics;
    m.total_spent = _f(spent);
    m.total_paid_out = _f(paid_out);
    m.total_loan_payments = _f(loan_payments);
    m.loans_total = loans_total;
    m.loans_active = active;
    m.loans_redeemed = redeemed;
    m.loans_forfeited = forfeited;
    m.redemption_rate = rate(redeemed, closed);
    m.default_rate = rate(forfeited, closed);
    m.avg_loan_size = _f(avg);
    m.open_loan_balance = _f(open_balance);
    m.layaways_total = layaways;
    m.transactions_total = transactions;
    m.first_seen = first_seen;
    m.last_seen = last_seen;

    for (const auto& t : newest) {
      const bool sale = t.type == TransactionType::sale;
      // Only a sale can be refunded or refundable, so for other types both flags stay false. For a
      // sale exactly one of them is true.
      const bool was_refunded = sale && refunded.count(t.id) > 0;
      auto item = items.find(t.item_id);
      out.timeline.push_back({.id = t.id,
                              .date = t.created_at,
                              .type = t.type,
                              .amount = _f(t.amount),
                              .tender = t.tender_type,
                              .item_id = t.item_id,
                              .item_description = item != items.end()
                                                      ? std::optional<std::string>(item->second)
                                                      : std::nullopt,
                              .notes = t.notes,
                              .refundable = sale && !was_refunded,
                              .refunded = was_refunded});
    }
    return out;
  });
}

}  // namespace corvance::customer_profile_repo
