/*
 * Records shifts as rows that stay open while clock_out is null, and turns them into hours per
 * person and in total. Clocking in, clocking out and correcting each change one row, read it back
 * in the same session and commit before returning it. The summary streams the range through the
 * listing function, measures each shift with the same hours rule and gathers the results into one
 * line per employee.
 */
#include "db/repository/time_clock_repo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "core/unicode.h"

namespace corvance::time_clock_repo {

namespace {

using db::Session;
using db::TimeClockEntry;

// Serialises clock-ins of one employee: the open-shift check and the insert
// run under this row lock, so two racing punches cannot both open a shift.
constexpr std::string_view kLockEmployee = "SELECT id FROM employees WHERE id = $1 FOR UPDATE";

// Should several rows be open, the one with the highest id is taken.
constexpr std::string_view kOpenEntry =
    "SELECT * FROM time_clock_entries WHERE employee_id = $1 AND clock_out IS NULL "
    "ORDER BY id DESC LIMIT 1";

constexpr std::string_view kEntryById = "SELECT * FROM time_clock_entries WHERE id = $1";

constexpr std::string_view kCloseEntry =
    "UPDATE time_clock_entries SET clock_out = $2, notes = $3 WHERE id = $1";

// A null parameter switches its filter off, and the casts give such a null a type. The range is
// half-open on clock_in, so a shift belongs to the range in which it started, whenever it ended.
constexpr std::string_view kListEntries =
    "SELECT * FROM time_clock_entries "
    "WHERE ($1::timestamp IS NULL OR clock_in >= $1::timestamp) "
    "AND ($2::timestamp IS NULL OR clock_in < $2::timestamp) "
    "AND ($3::integer IS NULL OR employee_id = $3::integer) "
    "ORDER BY clock_in DESC";

constexpr std::string_view kEmployeeNames = "SELECT id, first_name, last_name FROM employees";

// Both times are written every time, so the caller must pass the stored value for one that stays
// as it was. A later correction replaces the earlier reason and editor.
constexpr std::string_view kApplyCorrection =
    "UPDATE time_clock_entries SET clock_in = $2, clock_out = $3, edit_reason = $4, "
    "edited_by_id = $5 WHERE id = $1";

TimeClockEntry reread(Session& s, long long id) {
  db::Result res = s.exec(kEntryById, id);
  if (res.empty()) throw NotFound("Time entry not found.");
  return db::read_row<TimeClockEntry>(res[0]);
}

// Takes five characters from offset 11 of the ISO text: "2024-03-05T14:07:09" gives "14:07".
std::string hour_minute(Timestamp t) { return to_iso(t).substr(11, 5); }

Timestamp midnight(Date d) { return Timestamp(std::chrono::sys_days(d)); }

// Neumaier's compensated sum, so long timesheets don't drift.
double compensated_sum(const std::vector<double>& values) {
  double sum = 0.0, c = 0.0;
  for (double v : values) {
    double t = sum + v;
    // The low digits lost in the addition come from the smaller operand, so the larger one is
    // subtracted first to recover them. For 1e16, 1 and -1e16 a plain sum gives 0; here c keeps
    // the lost 1 and the result is 1.
    if (std::fabs(sum) >= std::fabs(v))
      c += (sum - t) + v;
    else
      c += (v - t) + sum;
    sum = t;
  }
  return sum + c;
}

}  // namespace

double round2(double value) {
  // Infinity and NaN pass through unchanged.
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even: 0.125 -> 0.12, and
  // 2.675 (stored just below) -> 2.67.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

std::optional<TimeClockEntry> open_entry(long long employee_id, Session& db) {
  db::Result res = db.exec(kOpenEntry, employee_id);
  if (res.empty()) return std::nullopt;
  return db::read_row<TimeClockEntry>(res[0]);
}

TimeClockEntry clock_in(long long employee_id, std::optional<std::string> notes, Session* db) {
  return db::with_session(db, [&](Session& s) {
    s.exec(kLockEmployee, employee_id);
    if (auto open = open_entry(employee_id, s)) {
      throw AlreadyClockedIn("Already clocked in since " + hour_minute(*open->clock_in) +
                             ". Clock out before starting a new shift.");
    }
    TimeClockEntry row{
        .employee_id = employee_id, .clock_in = utc_now(), .notes = std::move(notes)};
    TimeClockEntry stored = db::insert(s, std::move(row));
    auto out = reread(s, stored.id);
    s.commit();
    return out;
  });
}

TimeClockEntry clock_out(long long employee_id, std::optional<std::string> notes, Session* db) {
  return db::with_session(db, [&](Session& s) {
    auto open = open_entry(employee_id, s);
    if (!open) throw DomainError("Not clocked in.");
    // A new note goes on its own line below the one from clock-in. A missing or empty note leaves
    // the stored one as it is.
    std::optional<std::string> merged = open->notes;
    if (notes && !notes->empty()) {
      if (merged && !merged->empty())
        merged = *merged + "\n" + *notes;
      else
        merged = *notes;
    }
    s.exec(kCloseEntry, open->id, utc_now(), merged);
    auto out = reread(s, open->id);
    s.commit();
    return out;
  });
}

double hours(const TimeClockEntry& entry, std::optional<Timestamp> as_of) {
  if (!entry.clock_in) return 0.0;
  // A recorded clock-out wins over as_of, which matters only for an open shift; without either,
  // the shift is measured up to now.
  Timestamp end = entry.clock_out ? *entry.clock_out : as_of ? *as_of : utc_now();
  if (end < *entry.clock_in) return 0.0;
  // The tick count is in microseconds. A shift of 7 h 50 min is 28200 seconds, or 7.8333 hours,
  // and returns 7.83.
  double seconds = static_cast<double>((end - *entry.clock_in).count()) / 1e6;
  return round2(seconds / 3600.0);
}

void list_entries(std::optional<Date> start, std::optional<Date> end, std::optional<long long> employee_id,
                  const db::EachRow<TimeClockEntry>& each, Session* db) {
  std::optional<Timestamp> from, until;
  if (start) from = midnight(*start);
  // The end date is included by stopping at the next midnight: with an end of March 5, a shift
  // begun at 23:30 that day still counts.
  if (end) until = Timestamp(std::chrono::sys_days(*end) + std::chrono::days(1));
  // An id of 0 means all employees, the same as no id.
  if (employee_id && *employee_id == 0) employee_id.reset();
  db::with_session(db, [&](Session& s) {
    db::each_row<TimeClockEntry>(s, kListEntries, {db::to_param(from), db::to_param(until), db::to_param(employee_id)},
                                 each.hold, each.row);
  });
}

std::vector<TimeClockEntry> list_entries(std::optional<Date> start, std::optional<Date> end,
                                         std::optional<long long> employee_id, Session* db) {
  std::vector<TimeClockEntry> out;
  list_entries(start, end, employee_id, {.row = [&](const TimeClockEntry& e) { out.push_back(e); }}, db);
  return out;
}

Summary summary(Date start, Date end, Session* db, const db::PageHold& hold) {
  return db::with_session(db, [&](Session& s) {
    std::unordered_map<long long, std::string> names;
    for (db::Row r : s.exec(kEmployeeNames))
      names[r["id"].int64()] = r["first_name"].text() + " " + r["last_name"].text();

    // One pass through the range's shifts, keeping a line a person.
    std::vector<EmployeeLine> lines;
    std::unordered_map<long long, std::size_t> line_of;
    list_entries(start, end, std::nullopt, {.row = [&](const TimeClockEntry& shift) {
                   // The map holds positions, not pointers, because lines may move in memory as it
                   // grows. For a new employee the stored position is the slot about to be pushed.
                   auto [it, created] = line_of.try_emplace(shift.employee_id, lines.size());
                   if (created) {
                     auto name = names.find(shift.employee_id);
                     lines.push_back({.employee_id = shift.employee_id,
                                      .employee = name != names.end() ? name->second
                                                                      : "#" + std::to_string(shift.employee_id)});
                   }
                   EmployeeLine& line = lines[it->second];
                   line.shifts += 1;
                   // Each shift is rounded before it is added, so three shifts of 20 minutes make
                   // 0.99, not 1.00. An open shift counts up to now.
                   line.hours = round2(line.hours + hours(shift));
                   if (!shift.clock_out) line.open_shift = true;
                 }, .hold = hold}, &s);

    std::vector<double> per_line;
    for (const EmployeeLine& l : lines) per_line.push_back(l.hours);
    Summary out{.start = start, .end = end, .employees = {}, .total_hours = 0.0};
    // The total adds the rounded lines, so it agrees with the figures listed.
    out.total_hours = lines.empty() ? 0.0 : round2(compensated_sum(per_line));
    // Byte order of UTF-8 is code point order: no case folding, no locale.
    std::stable_sort(lines.begin(), lines.end(), [](const EmployeeLine& a, const EmployeeLine& b) {
      // Employees with equal names keep the order in which they were first met, which is latest
      // shift first. Sorting has to wait until the pass is over, since it makes the positions in
      // line_of stale.
      return a.employee < b.employee;
    });
    out.employees = std::move(lines);
    return out;
  });
}

TimeClockEntry edit(long long entry_id, const Correction& correction, Session* db) {
  // A reason made only of whitespace is refused before any session is used, and the stripped text
  // is what gets stored.
  std::string reason = correction.reason ? unicode::strip(*correction.reason) : std::string();
  if (reason.empty()) throw DomainError("A time correction needs a reason.");
  return db::with_session(db, [&](Session& s) {
    db::Result res = s.exec(kEntryById, entry_id);
    if (res.empty()) throw DomainError("Time entry not found.");
    TimeClockEntry row = db::read_row<TimeClockEntry>(res[0]);
    // An absent time keeps the stored one, so a correction can move a clock-out but cannot remove
    // it.
    if (correction.clock_in_at) row.clock_in = correction.clock_in_at;
    if (correction.clock_out_at) row.clock_out = correction.clock_out_at;
    // The check runs on the merged row: for a shift from 09:00 to 17:00, moving only the start to
    // 18:00 is refused. Equal times pass, and so does a shift still open.
    if (row.clock_out && row.clock_in && *row.clock_out < *row.clock_in)
      throw DomainError("A shift cannot end before it started.");
    s.exec(kApplyCorrection, entry_id, row.clock_in, row.clock_out, reason,
           correction.edited_by_id);
    auto out = reread(s, entry_id);
    s.commit();
    return out;
  });
}

}  // namespace corvance::time_clock_repo
