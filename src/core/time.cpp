/*
 * Turns timestamps and dates into text and back, answering bad text with nullopt. The timestamp
 * writers take an instant apart with split(). The strict readers share a position that read_int()
 * and read_date() move past what they accept, and the caller then checks what is left. Only
 * local_date(), and local_today() through it, depend on the process time zone.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace corvance {

using namespace std::chrono;

namespace {

struct Parts {
  int year, month, day, hour, minute, second, micros;
};

Parts split(Timestamp t) {
  // floor rounds down before 1970 too, so the time of day is never negative: one microsecond
  // before the epoch is 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  return Parts{int(ymd.year()),
               static_cast<int>(unsigned(ymd.month())),
               static_cast<int>(unsigned(ymd.day())),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               static_cast<int>(hms.subseconds().count())};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool read_int(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Position and result change only on success; a failed read leaves both as they were.
  pos += n;
  out = v;
  return true;
}

bool read_date(std::string_view s, std::size_t& pos, Date& out) {
  int y, m, d;
  if (!read_int(s, pos, 4, y)) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!read_int(s, pos, 2, m)) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!read_int(s, pos, 2, d)) return false;
  const Date date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Digits alone don't make a date: 2023-02-29 and month 13 are refused here.
  if (!date.ok()) return false;
  out = date;
  return true;
}

}  // namespace

Timestamp utc_now() { return floor<microseconds>(system_clock::now()); }

std::string to_iso(Timestamp t) {
  const Parts p = split(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day,
                        p.hour, p.minute, p.second);
  if (p.micros != 0)
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", p.micros);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string to_db_text(Timestamp t) {
  const Parts p = split(t);
  char buf[48];
  // The fraction is written even when it is zero, so for four-digit years the texts sort in time
  // order.
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", p.year,
                              p.month, p.day, p.hour, p.minute, p.second, p.micros);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  std::size_t pos = 0;
  Date date;
  if (!read_date(s, pos, date)) return std::nullopt;
  Timestamp t = sys_days{date};
  if (pos == s.size()) return t;

  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  // Seconds may be left out and then stay 0, but hours and minutes are both required once a time
  // begins.
  int hh, mm, ss = 0;
  if (!read_int(s, pos, 2, hh) || pos >= s.size() || s[pos++] != ':' || !read_int(s, pos, 2, mm))
    return std::nullopt;
  long micros = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_int(s, pos, 2, ss)) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // Any number of digits; past the sixth they are cut off.
      std::size_t n = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        // Only the first six digits count, which also bounds the value: ".1234567" gives 123456.
        if (n < 6) micros = micros * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // A short fraction is scaled up to microseconds: ".5" is read as 5 and becomes 500000.
      for (; n < 6; ++n) micros *= 10;
    }
  }
  // The ranges are checked before anything is added, as 25:00 would otherwise roll into the next
  // day. A leap second (:60) and 24:00 are refused.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  t += hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};

  if (pos == s.size()) return t;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return t;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const bool east = s[pos++] == '+';
  int oh, om = 0;
  if (!read_int(s, pos, 2, oh)) return std::nullopt;
  // Offset minutes may be absent or come with or without a colon: "+02", "+0230" and "+02:30" are
  // all read, but "+02:" fails.
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!read_int(s, pos, 2, om)) return std::nullopt;
  }
  if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
  // Local time minus its offset is UTC.
  const auto offset = hours{oh} + minutes{om};
  // 01:00+02:00 becomes 23:00 of the day before, so the UTC date can differ from the one written.
  return east ? t - offset : t + offset;
}

std::string to_iso(Date d) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                              unsigned(d.day()));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Date> parse_date(std::string_view text) {
  std::size_t pos = 0;
  Date d;
  // Text after the day is refused, so a full timestamp doesn't pass as a date.
  if (!read_date(text, pos, d) || pos != text.size()) return std::nullopt;
  return d;
}

std::optional<Date> parse_date_lax(std::string_view s) {
  auto number = [&](std::size_t from, std::size_t to, int& out) {
    if (to <= from) return false;
    out = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  const std::size_t d1 = s.find('-');
  // This covers a missing hyphen (npos) as well, and fixes the year at four characters.
  if (d1 != 4) return std::nullopt;
  const std::size_t d2 = s.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  // For "2024-3-7" the hyphens are at 4 and 6, so both lengths are 1. The limits below also keep
  // number() from overflowing an int.
  const std::size_t mlen = d2 - d1 - 1, dlen = s.size() - d2 - 1;
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2) return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (!number(0, 4, y) || !number(d1 + 1, d2, m) || !number(d2 + 1, s.size(), d))
    return std::nullopt;
  const Date date{year(y), month(unsigned(m)), day(unsigned(d))};
  // Year 0 is valid to std::chrono, so ok() alone would let 0000 through.
  if (y < 1 || !date.ok()) return std::nullopt;
  return date;
}

Date utc_date(Timestamp t) { return Date{floor<days>(t)}; }

Date local_today() { return local_date(utc_now()); }

Date local_date(Timestamp t) {
  // Rounding down keeps an instant just before midnight on its own day, also before 1970, where
  // truncation would move it forward to the next second.
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0: 124 and 0 mean January 2024.
  return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
              day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace corvance
