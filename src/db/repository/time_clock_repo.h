#pragma once
// Shifts on the time clock: punching in and out, hours, timesheets and
// corrections. Hours are always derived from the two punch times, never
// stored. The writers commit the session they work in, a given one too.
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::time_clock_repo {

// A second clock-in while a shift is open.
class AlreadyClockedIn : public DomainError {
 public:
  using DomainError::DomainError;
};

// The employee's newest open shift, or none.
std::optional<db::TimeClockEntry> open_entry(long long employee_id, db::Session& db);

db::TimeClockEntry clock_in(long long employee_id, std::optional<std::string> notes = std::nullopt,
                            db::Session* db = nullptr);
db::TimeClockEntry clock_out(long long employee_id, std::optional<std::string> notes = std::nullopt,
                             db::Session* db = nullptr);

// The shift's length in hours, rounded to two places (half-even on the
// exact binary value); an open shift is measured to `as_of`, else to now.
double hours(const db::TimeClockEntry& entry, std::optional<Timestamp> as_of = std::nullopt);

// Shifts that started on a day of [start, end] (UTC dates), newest first.
std::vector<db::TimeClockEntry> list_entries(std::optional<Date> start = std::nullopt,
                                             std::optional<Date> end = std::nullopt,
                                             std::optional<long long> employee_id = std::nullopt,
                                             db::Session* db = nullptr);
// The same handed out as they are read, a page at a time.
void list_entries(std::optional<Date> start, std::optional<Date> end, std::optional<long long> employee_id,
                  const db::EachRow<db::TimeClockEntry>& each, db::Session* db = nullptr);

struct EmployeeLine {
  long long employee_id = 0;
  std::string employee;  // display name, or "#id"
  int shifts = 0;
  double hours = 0.0;
  bool open_shift = false;
};

struct Summary {
  Date start;
  Date end;
  std::vector<EmployeeLine> employees;
  double total_hours = 0.0;
};

// One pass through the range's shifts (`hold` told each page's size
// before it is read), keeping a line a person.
Summary summary(Date start, Date end, db::Session* db = nullptr, const db::PageHold& hold = {});

struct Correction {
  std::optional<Timestamp> clock_in_at = std::nullopt;
  std::optional<Timestamp> clock_out_at = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<long long> edited_by_id = std::nullopt;
};

db::TimeClockEntry edit(long long entry_id, const Correction& correction,
                        db::Session* db = nullptr);

// Two-place rounding of the hours rule, shared with the timesheet.
double round2(double value);

}  // namespace corvance::time_clock_repo
