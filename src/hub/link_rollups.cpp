// The store API's daily figures: a store's last days and loan book.
#include "hub/linkapi.h"

#include <stdexcept>

#include "core/errors.h"
#include "core/time.h"
#include "hub/auth.h"
#include "hub/link_shared.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_linkapi {

namespace wire = sync::wire;

// ------------------------------------------------------------ daily figures

api::Response rollups(api::Request& req) {
  // The day rows and the loan book go through this one session and wait for the single commit at
  // the end, so a bad entry late in the list leaves none of them stored.
  db::Session db;
  const hub::Node node = hub_auth::signed_node(req, db);
  const Json body = opened_object(req, node);
  const Timestamp now = utc_now();
  const wire::Rollups figures = wire::read_rollups(body);
  const Json* days_v = figures.days;
  // An absent list counts as empty, so a call may bring a loan book alone.
  const Json days = days_v ? *days_v : Json::array();
  if (!days.is_array()) throw std::runtime_error("days is not a list");
  for (const auto& entry : days) {
    const wire::RollupDay day = wire::read_rollup_day(entry);
    if (!day.date || !day.summary || !day.date->is_string())
      throw std::runtime_error("a day entry is not an object with date and summary");
    auto date = parse_date(day.date->get_ref<const std::string&>());
    if (!date) throw std::runtime_error("a day's date is not an ISO date");
    std::string summary = day.summary->dump();
    if (escapes_nul(summary)) throw DomainError("Daily figures can't hold a NUL character.");
    // Later entries of the same date replace earlier ones, whole.
    db.exec(
        "INSERT INTO daily_rollups (node_id, business_date, summary, received_at) VALUES ($1, $2, $3::jsonb, $4) "
        "ON CONFLICT (node_id, business_date) DO UPDATE SET summary = EXCLUDED.summary, "
        "received_at = EXCLUDED.received_at",
        node.id, *date, summary, now);
  }
  // Absent or null leaves the stored book and its time as they were; null doesn't clear them.
  if (const Json* book = figures.loan_book; book && !book->is_null()) {
    std::string text = book->dump();
    if (escapes_nul(text)) throw DomainError("A loan book can't hold a NUL character.");
    db.exec("UPDATE nodes SET loan_book = $1::jsonb, loan_book_at = $2 WHERE id = $3", text, now, node.id);
  }
  const std::string key = _key_for(node);
  db.commit();
  // Counts entries, not rows: two entries for one date give 2 but leave one row.
  return _reply(req, key, wire::rollups_reply(days.size()));
}

}  // namespace corvance::hub_linkapi
