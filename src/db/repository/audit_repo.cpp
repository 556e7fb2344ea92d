/*
 * Writes audit events and reads them back filtered, newest first. record() turns an event into a
 * row cut to the column widths, in a session of its own or under a savepoint in the caller's, and
 * turns a failed write into a log line. The list, the count and the cursor share filter_params(),
 * which fills the five placeholders of both kListSql and kCountSql, so the two statements must
 * keep the same conditions in the same order. Listed rows and cursor pages both pass through
 * named_events(), which looks up the employee names once per batch.
 */
#include "db/repository/audit_repo.h"

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/unicode.h"
#include "db/schema.h"

namespace corvance::audit_repo {

namespace {

// Column widths of audit_log; text is cut to fit rather than refused.
constexpr std::size_t kActionWidth = 100;
constexpr std::size_t kEntityTypeWidth = 50;
constexpr std::size_t kIpWidth = 64;

// A null parameter switches its condition off, so one statement serves each mix of filters; the
// casts give the server a type even when the value is null. Sorting by id as well keeps events of
// the same moment in a stable order.
constexpr std::string_view kListSql =
    "SELECT id, occurred_at, employee_id, action, entity_type, entity_id, detail, ip_address "
    "FROM audit_log "
    "WHERE ($1::timestamp IS NULL OR occurred_at >= $1::timestamp) "
    "  AND ($2::timestamp IS NULL OR occurred_at < $2::timestamp) "
    "  AND ($3::integer IS NULL OR employee_id = $3::integer) "
    "  AND ($4::text IS NULL OR action LIKE $4::text || '%') "
    "ORDER BY occurred_at DESC, id DESC LIMIT $5";

constexpr std::string_view kEmployeeNames =
    "SELECT id, first_name, last_name FROM employees WHERE id = ANY($1::integer[])";

// Cuts a UTF-8 text to at most `width` characters (the column counts
// characters, not bytes).
std::optional<std::string> fit(const std::optional<std::string>& text, std::size_t width) {
  if (!text) return text;
  return unicode::cut(*text, width);
}

void insert_event(db::Session& s, const Event& e) {
  db::AuditLog row;
  row.action = fit(e.action, kActionWidth).value_or("");
  row.employee_id = e.employee_id;
  row.entity_type = fit(e.entity_type, kEntityTypeWidth);
  row.entity_id = e.entity_id;
  // Unlike the fields around it, the detail text is stored uncut.
  row.detail = e.detail;
  row.ip_address = fit(e.ip_address, kIpWidth);
  db::insert(s, std::move(row));
}

}  // namespace

void record(const Event& event, db::Session* db) {
  if (!db) {
    // A lone insert commits by itself: no BEGIN and COMMIT round trips.
    db::Session own(db::Session::Autocommit{});
    try {
      insert_event(own, event);
      own.commit();
    } catch (const std::exception& e) {
      log_line("audit", "failed to record " + event.action + ": " + e.what());
      own.rollback();
    }
    return;
  }
  // In the caller's transaction a failed statement would abort the whole
  // unit of work: the event goes in a savepoint of its own, and an event
  // naming an employee who does not exist is refused before it is tried.
  try {
    db::with_savepoint(*db, [&] {
      // An event without an employee skips the look-up. The throw leaves through with_savepoint
      // and ends in the catch below as a log line.
      if (event.employee_id &&
          db->exec("SELECT 1 FROM employees WHERE id = $1", *event.employee_id).empty())
        throw std::runtime_error("employee " + std::to_string(*event.employee_id) +
                                 " does not exist");
      insert_event(*db, event);
    });
  } catch (const std::exception& e) {
    log_line("audit", "failed to record " + event.action + ": " + e.what());
  }
}

namespace {

// The limit sits in the inner query, so the count stops where the list does: 950 matches with a
// limit of 200 count as 200.
constexpr std::string_view kCountSql =
    "SELECT count(*) FROM (SELECT 1 FROM audit_log "
    "WHERE ($1::timestamp IS NULL OR occurred_at >= $1::timestamp) "
    "  AND ($2::timestamp IS NULL OR occurred_at < $2::timestamp) "
    "  AND ($3::integer IS NULL OR employee_id = $3::integer) "
    "  AND ($4::text IS NULL OR action LIKE $4::text || '%') "
    "LIMIT $5) AS listed";

db::Params filter_params(const ListFilter& f) {
  db::Param start, end, employee, prefix;
  if (f.start) start = to_iso(*f.start) + " 00:00:00";
  if (f.end) {
    // The end day is inclusive but the SQL compares with <, so the bound is the next midnight: an
    // end on 31 March becomes 1 April 00:00:00.
    auto next = std::chrono::sys_days(*f.end) + std::chrono::days(1);
    end = to_iso(Date(next)) + " 00:00:00";
  }
  if (f.employee_id && *f.employee_id != 0) employee = std::to_string(*f.employee_id);
  if (f.action_prefix && !f.action_prefix->empty()) prefix = *f.action_prefix;
  // The order is that of $1 to $5. A negative limit becomes 0, since PostgreSQL rejects a negative
  // LIMIT.
  return {start, end, employee, prefix, std::to_string(std::max(f.limit, 0LL))};
}

// The events of `rows`, each with its employee's name as it reads now.
std::vector<ListedEvent> named_events(db::Session& s, const db::Result& rows) {
  std::vector<ListedEvent> out;
  out.reserve(rows.size());
  std::set<long long> ids;
  for (db::Row r : rows) {
    ListedEvent e;
    e.id = r["id"].int64();
    e.occurred_at = r["occurred_at"].opt_timestamp();
    e.employee_id = r["employee_id"].opt_int64();
    e.action = r["action"].text();
    e.entity_type = r["entity_type"].opt_str();
    e.entity_id = r["entity_id"].opt_int64();
    e.detail = r["detail"].opt_str();
    e.ip_address = r["ip_address"].opt_str();
    if (e.employee_id && *e.employee_id != 0) ids.insert(*e.employee_id);
    out.push_back(std::move(e));
  }

  std::vector<std::pair<long long, std::string>> names;
  if (!ids.empty()) {
    // Builds a PostgreSQL array literal from the distinct ids: rows by employees 7, 3 and 7 give
    // {3,7}, and one query names them all.
    std::string array = "{";
    for (long long id : ids) {
      if (array.size() > 1) array += ',';
      array += std::to_string(id);
    }
    array += '}';
    for (db::Row r : s.exec(kEmployeeNames, array))
      names.emplace_back(r["id"].int64(), r["first_name"].text() + " " + r["last_name"].text());
  }
  for (auto& e : out) {
    if (!e.employee_id) {
      e.employee_name = "system";
      continue;
    }
    // The fallback stays when no employee row matches: a missing employee 17 shows as #17, and id
    // 0, which is not looked up, as #0.
    e.employee_name = "#" + std::to_string(*e.employee_id);
    for (const auto& [id, name] : names)
      if (id == *e.employee_id) e.employee_name = name;
  }
  return out;
}

}  // namespace

std::vector<ListedEvent> list_events(const ListFilter& f, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    if (f.limit <= 0) return std::vector<ListedEvent>{};
    return named_events(s, s.exec(kListSql, filter_params(f)));
  });
}

long long count_events(const ListFilter& f, db::Session& s) {
  if (f.limit <= 0) return 0;
  return s.exec(kCountSql, filter_params(f))[0][0].int64();
}

std::unique_ptr<db::Cursor> open_events(const ListFilter& f, db::Snapshot& snapshot) {
  return std::make_unique<db::Cursor>(snapshot, kListSql, filter_params(f));
}

std::vector<ListedEvent> next_events(db::Cursor& events, db::Snapshot& snapshot, int rows) {
  // Names come from the snapshot's own session, one look-up for each page.
  return named_events(snapshot.session(), events.fetch(rows));
}

}  // namespace corvance::audit_repo
