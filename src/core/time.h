#pragma once
// Naive UTC timestamps with microsecond precision, and their text forms.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvance {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Date = std::chrono::year_month_day;

// The server clock, UTC.
Timestamp utc_now();

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not 0.
std::string to_iso(Timestamp t);
// "YYYY-MM-DD HH:MM:SS.ffffff": the form sent to PostgreSQL.
std::string to_db_text(Timestamp t);
// Reads "YYYY-MM-DD[T| ]HH:MM[:SS[.f...]]" with an optional trailing "Z" or
// "+00:00"-style offset (converted to UTC), or a bare date (midnight).
std::optional<Timestamp> parse_timestamp(std::string_view text);

std::string to_iso(Date d);  // "YYYY-MM-DD"
std::optional<Date> parse_date(std::string_view text);
// "YYYY-M-D": a four-digit year (not 0000) and a one- or two-digit month and
// day, as date pickers and hand-typed query strings send them.
std::optional<Date> parse_date_lax(std::string_view text);
Date utc_date(Timestamp t);
// Today's date in the process time zone.
Date local_today();
// The process time zone's date of a UTC instant.
Date local_date(Timestamp t);

}  // namespace corvance
