#include "db/repository/customer_profile_repo.h"

#include "core/money_json.h"
#include <algorithm>
#include <map>
#include <set>

#include "db/repository/loan_repo.h"
#include "db/repository/transaction_repo.h"
#include "db/schema.h"

namespace corvance::customer_profile_repo {

namespace {

using Json = nlohmann::ordered_json;
using db::LoanStatus;
using db::TransactionType;

const Decimal ZERO("0.00");

constexpr std::string_view kTransactions =
    "SELECT * FROM transactions WHERE customer_id = $1 ORDER BY created_at DESC";
constexpr std::string_view kLoans = "SELECT * FROM loans WHERE customer_id = $1";
constexpr std::string_view kLayawayCount = "SELECT count(*) FROM layaways WHERE customer_id = $1";
constexpr std::string_view kItems = "SELECT id, description FROM items WHERE id = ANY($1::bigint[])";

Json stamp(const std::optional<Timestamp>& t) { return t ? Json(to_iso(*t)) : Json(nullptr); }

Json rate(long long part, long long whole) {
  if (whole == 0) return nullptr;
  return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

Json _f(const std::optional<Decimal>& value) { return money::json_amount(value.value_or(ZERO)); }

Json get_profile(long long customer_id, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    const auto txns = db::read_rows<db::Transaction>(s.exec(kTransactions, customer_id));
    const auto loans = db::read_rows<db::Loan>(s.exec(kLoans, customer_id));
    const long long layaways = s.exec(kLayawayCount, customer_id)[0][0].int64();

    std::set<long long> item_ids;
    for (const auto& t : txns)
      if (t.item_id) item_ids.insert(t.item_id);
    std::map<long long, std::string> items;
    if (!item_ids.empty())
      for (db::Row r : s.exec(kItems, db::id_array(item_ids)))
        items[r["id"].int64()] = r["description"].text();

    Decimal spent = ZERO, paid_out = ZERO, loan_payments = ZERO;
    for (const auto& t : txns) {
      switch (t.type) {
        case TransactionType::sale: spent += t.amount; break;
        case TransactionType::refund: spent -= t.amount; break;
        case TransactionType::buy: paid_out += t.amount; break;
        case TransactionType::renewal:
        case TransactionType::redemption:
        case TransactionType::payment: loan_payments += t.amount; break;
        default: break;
      }
    }

    const std::set<long long> refunded = transaction_repo::refunded_sale_ids(s, customer_id);

    long long active = 0, redeemed = 0, forfeited = 0;
    Decimal principal_total = ZERO, open_balance = ZERO;
    for (const auto& l : loans) {
      principal_total += l.principal;
      const auto st = l.status;
      if (st == LoanStatus::open || st == LoanStatus::renewed) {
        ++active;
        open_balance += loan_repo::loan_balance(l);
      } else if (st == LoanStatus::redeemed) {
        ++redeemed;
      } else if (st == LoanStatus::forfeited) {
        ++forfeited;
      }
    }
    const long long loans_total = static_cast<long long>(loans.size());
    const long long closed = redeemed + forfeited;
    const Decimal avg = loans_total ? principal_total / Decimal(loans_total) : ZERO;

    std::optional<Timestamp> first_seen, last_seen;
    auto see = [&](const std::optional<Timestamp>& t) {
      if (!t) return;
      if (!first_seen || *t < *first_seen) first_seen = t;
      if (!last_seen || *t > *last_seen) last_seen = t;
    };
    for (const auto& t : txns) see(t.created_at);
    for (const auto& l : loans) see(l.opened_at);

    Json metrics = Json::object();
    metrics["total_spent"] = _f(spent);
    metrics["total_paid_out"] = _f(paid_out);
    metrics["total_loan_payments"] = _f(loan_payments);
    metrics["loans_total"] = loans_total;
    metrics["loans_active"] = active;
    metrics["loans_redeemed"] = redeemed;
    metrics["loans_forfeited"] = forfeited;
    metrics["redemption_rate"] = rate(redeemed, closed);
    metrics["default_rate"] = rate(forfeited, closed);
    metrics["avg_loan_size"] = _f(avg);
    metrics["open_loan_balance"] = _f(open_balance);
    metrics["layaways_total"] = layaways;
    metrics["transactions_total"] = static_cast<long long>(txns.size());
    metrics["first_seen"] = stamp(first_seen);
    metrics["last_seen"] = stamp(last_seen);

    Json timeline = Json::array();
    const std::size_t shown = std::min(txns.size(), TIMELINE_LIMIT);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& t = txns[i];
      const bool sale = t.type == TransactionType::sale;
      const bool was_refunded = sale && refunded.count(t.id) > 0;
      auto item = items.find(t.item_id);
      Json e = Json::object();
      e["id"] = t.id;
      e["date"] = stamp(t.created_at);
      e["type"] = std::string(to_string(t.type));
      e["amount"] = _f(t.amount);
      e["tender"] = std::string(to_string(t.tender_type));
      e["item_id"] = t.item_id;
      e["item_description"] = item != items.end() ? Json(item->second) : Json(nullptr);
      e["notes"] = t.notes ? Json(*t.notes) : Json(nullptr);
      e["refundable"] = sale && !was_refunded;
      e["refunded"] = was_refunded;
      timeline.push_back(std::move(e));
    }

    Json out = Json::object();
    out["customer_id"] = customer_id;
    out["metrics"] = std::move(metrics);
    out["timeline"] = std::move(timeline);
    return out;
  });
}

}  // namespace corvance::customer_profile_repo
