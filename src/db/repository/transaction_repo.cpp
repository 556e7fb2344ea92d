#include "db/repository/transaction_repo.h"

namespace corvance::transaction_repo {

namespace {

constexpr std::string_view kRefundedSales =
    "SELECT DISTINCT original_transaction_id FROM transactions "
    "WHERE type = 'refund' AND original_transaction_id IS NOT NULL "
    "AND ($1::bigint IS NULL OR customer_id = $1)";

}  // namespace

std::set<long long> refunded_sale_ids(db::Session& db, std::optional<long long> customer_id) {
  std::set<long long> ids;
  for (db::Row r : db.exec(kRefundedSales, customer_id)) ids.insert(r[0].int64());
  return ids;
}

}  // namespace corvance::transaction_repo
