#pragma once
// Buys and sales over HTTP: single buys and buy tickets from identified
// sellers, single sales and sale tickets with sales tax, refunds by a
// manager, the transaction log with its filters, and its CSV export.
// Mounted at /api/transactions.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "api/json.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::transactions {

Router router();

// The one JSON form of a transaction row (21 members). The maps are
// optional look-ups; a missing entry leaves the name members null.
struct ViewMaps {
  const std::map<long long, db::Customer>* customers = nullptr;
  const std::map<long long, db::Item>* items = nullptr;
  const std::map<long long, db::Employee>* employees = nullptr;
  const std::set<long long>* refunded_ids = nullptr;
  // drawer session id -> (register id, register name)
  const std::map<long long, std::pair<std::optional<long long>, std::optional<std::string>>>*
      reg_by_session = nullptr;
};
Json _serialize(const db::Transaction& t, const ViewMaps& maps = {});

}  // namespace corvance::api::routers::transactions
