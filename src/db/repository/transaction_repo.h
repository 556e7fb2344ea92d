#pragma once
// The transaction log: buys, sales, refunds and every money movement of
// loans and layaways.
#include <optional>
#include <set>

#include "db/session.h"

namespace corvance::transaction_repo {

// The sales that a refund row points to (its original_transaction_id),
// limited to refunds of one customer when one is given. Read only.
std::set<long long> refunded_sale_ids(db::Session& db,
                                      std::optional<long long> customer_id = std::nullopt);

}  // namespace corvance::transaction_repo
