#pragma once
// The append-only audit trail: who did what, and when.
//
// record() is best effort: a failed write prints one "[audit] ..." line and
// returns normally, so recording never fails the action it records. With a
// caller's session the event joins the caller's transaction (committed or
// rolled back with it); without one it commits on its own at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "db/session.h"
#include "db/snapshot.h"

namespace corvance::audit_repo {

struct Event {
  std::string action = {};                 // area.verb
  std::optional<long long> employee_id = std::nullopt;    // none: the system
  std::optional<std::string> entity_type = std::nullopt;
  std::optional<long long> entity_id = std::nullopt;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::string> ip_address = std::nullopt;
};

void record(const Event& event, db::Session* db = nullptr);

// One listed event; employee_name is "First Last", "system" or "#<id>".
struct ListedEvent {
  long long id = 0;
  std::optional<Timestamp> occurred_at = std::nullopt;
  std::optional<long long> employee_id = std::nullopt;
  std::string employee_name = {};
  std::string action = {};
  std::optional<std::string> entity_type = std::nullopt;
  std::optional<long long> entity_id = std::nullopt;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::string> ip_address = std::nullopt;
};

struct ListFilter {
  std::optional<Date> start = std::nullopt;               // whole UTC days, inclusive
  std::optional<Date> end = std::nullopt;
  std::optional<long long> employee_id = std::nullopt;    // 0 filters nothing
  std::optional<std::string> action_prefix = std::nullopt;  // LIKE prefix%; empty filters nothing
  long long limit = 200;
};

// Newest first (occurred_at, then id), at most `limit` rows, in two queries.
std::vector<ListedEvent> list_events(const ListFilter& filter = {}, db::Session* db = nullptr);

// The same events for a file read a page at a time: how many there are,
// and a cursor over them in a snapshot, each page with its names.
long long count_events(const ListFilter& filter, db::Session& db);
std::unique_ptr<db::Cursor> open_events(const ListFilter& filter, db::Snapshot& snapshot);
std::vector<ListedEvent> next_events(db::Cursor& events, db::Snapshot& snapshot, int rows);

}  // namespace corvance::audit_repo
