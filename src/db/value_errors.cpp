#include "db/value_errors.h"

#include "db/connection.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

namespace corvance::db {

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The number right after `marker` in `text`.
std::optional<long long> number_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + marker.size();
  long long v = 0;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return v;
}

// Offset of the placeholder $n in `sql` (not $n0...), or npos.
std::size_t placeholder(std::string_view sql, std::size_t n) {
  std::string mark = "$" + std::to_string(n);
  for (std::size_t at = sql.find(mark); at != std::string_view::npos; at = sql.find(mark, at + 1)) {
    std::size_t end = at + mark.size();
    if (end >= sql.size() || !std::isdigit(static_cast<unsigned char>(sql[end]))) return at;
  }
  return std::string_view::npos;
}

// The items of a parenthesised list starting at `open` (the '('), split at
// its top-level commas; `close` gets the offset of the matching ')'.
std::vector<std::pair<std::size_t, std::size_t>> list_items(std::string_view sql, std::size_t open,
                                                            std::size_t& close) {
  std::vector<std::pair<std::size_t, std::size_t>> items;
  int depth = 0;
  std::size_t start = open + 1;
  for (std::size_t i = open; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        items.emplace_back(start, i);
        close = i;
        return items;
      }
    } else if (c == ',' && depth == 1) {
      items.emplace_back(start, i);
      start = i + 1;
    }
  }
  close = std::string_view::npos;
  return {};
}

// The last identifier of `s`; a quoted one ("opening_amount", as the row
// helpers write every name) without its quotes.
std::string last_ident(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::size_t end = s.size();
  std::size_t begin = end;
  while (begin > 0 && ident_char(s[begin - 1])) --begin;
  return std::string(s.substr(begin, end - begin));
}

// The column the value $n goes to: the matching name of an INSERT's column
// list, or the name compared or assigned right before it.
std::string column_of(std::string_view sql, std::size_t n) {
  std::size_t at = placeholder(sql, n);
  if (at == std::string_view::npos) return "";
  std::string low = lower(sql);
  std::size_t insert = low.find("insert into");
  std::size_t values = low.find("values", insert == std::string::npos ? 0 : insert);
  if (insert != std::string::npos && values != std::string::npos && at > values) {
    std::size_t cols_open = low.find('(', insert);
    std::size_t vals_open = low.find('(', values);
    std::size_t cols_close = 0, vals_close = 0;
    if (cols_open < values && vals_open != std::string::npos) {
      auto cols = list_items(sql, cols_open, cols_close);
      auto vals = list_items(sql, vals_open, vals_close);
      if (at < vals_close) {
        for (std::size_t i = 0; i < vals.size() && i < cols.size(); ++i)
          if (at >= vals[i].first && at < vals[i].second)
            return last_ident(sql.substr(cols[i].first, cols[i].second - cols[i].first));
      }
    }
  }
  // "name = $n", "name >= $n", "name = COALESCE($n" ...: the identifier
  // before the nearest comparison sign.
  std::string_view before = sql.substr(0, at);
  std::size_t sign = before.find_last_of("=<>");
  if (sign == std::string_view::npos) return "";
  std::string_view left = before.substr(0, sign);
  while (!left.empty() && (left.back() == '<' || left.back() == '>' || left.back() == '!'))
    left.remove_suffix(1);
  return last_ident(left);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Digits before the point of a plain decimal text; nullopt when it is not one.
std::optional<std::size_t> whole_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  while (s.size() > 1 && s[0] == '0' && s[1] != '.') s.remove_prefix(1);
  std::size_t n = 0;
  bool point = false, any = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      any = true;
      if (!point) ++n;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return n == 1 && s[0] == '0' ? 0 : n;
}

bool fits_int32(std::string_view s) {
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() && v >= -2147483648LL && v <= 2147483647LL;
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "customers" -> "Customer", "cash_drawer_sessions" -> "Cash drawer session".
std::string thing_of(std::string table) {
  if (table.size() > 3 && table.compare(table.size() - 3, 3, "ies") == 0)
    table.replace(table.size() - 3, 3, "y");
  else if (table.size() > 1 && table.back() == 's')
    table.pop_back();
  for (char& c : table)
    if (c == '_') c = ' ';
  if (!table.empty()) table[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(table[0])));
  return table;
}

// The text between the first pair of double quotes after `marker`.
std::string quoted_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return "";
  auto open = text.find('"', at);
  if (open == std::string_view::npos) return "";
  auto close = text.find('"', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(text.substr(open + 1, close - open - 1));
}

// The table an INSERT or UPDATE writes; "" for other statements.
std::string written_table(std::string_view sql) {
  std::string low = lower(sql);
  std::size_t at = low.find("insert into ");
  std::size_t skip = 12;
  if (at == std::string::npos) {
    at = low.find("update ");
    skip = 7;
  }
  if (at == std::string::npos) return "";
  std::size_t begin = low.find_first_not_of(' ', at + skip);
  if (begin == std::string::npos) return "";
  std::size_t end = begin;
  while (end < low.size() && (ident_char(low[end]) || low[end] == '.' || low[end] == '"')) ++end;
  std::string name;
  for (std::size_t i = begin; i < end; ++i)
    if (low[i] != '"') name += low[i];
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  return name;
}

struct ColumnShape {
  std::string type;
  long long max_chars = -1, precision = -1, scale = -1;
};
using TableShape = std::map<std::string, ColumnShape>;

constexpr const char* kColumnShapes =
    "SELECT column_name, data_type, character_maximum_length, numeric_precision, numeric_scale "
    "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1";

// The table's columns, read once per process. The failed statement's
// transaction is aborted and its session still holds its pooled connection,
// so the read goes on a short connection of its own outside the pool: one
// taken from the pool here would be a second held by this thread, and a rush
// of refused writes could then hold every connection while each waited for
// another. Empty when unreadable.
TableShape shape_of(const std::string& table) {
  if (table.empty()) return {};
  static std::mutex mutex;
  static std::map<std::string, TableShape> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(table); it != cache.end()) return it->second;
  }
  TableShape shape;
  {
    Connection own;  // not pooled: closed at the end of the block
    own.pg = connect(pool::database_url());
    if (PQstatus(own.pg) != CONNECTION_OK) return {};
    const char* values[] = {table.c_str()};
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQsendQueryParams(own.pg, kColumnShapes, 1, nullptr, values, nullptr, nullptr, 0) == 1
            ? last_result(own)
            : nullptr,
        &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return {};
    auto number = [&](int row, int col) -> long long {
      return PQgetisnull(r.get(), row, col) ? -1 : std::atoll(PQgetvalue(r.get(), row, col));
    };
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      ColumnShape c;
      c.type = PQgetvalue(r.get(), i, 1);
      c.max_chars = number(i, 2);
      c.precision = number(i, 3);
      c.scale = number(i, 4);
      shape[PQgetvalue(r.get(), i, 0)] = c;
    }
  }
  std::lock_guard lock(mutex);
  cache[table] = shape;
  return shape;
}

bool id_like(std::string_view column) {
  return column == "id" || (column.size() > 3 && column.substr(column.size() - 3) == "_id");
}

}  // namespace

std::string overflowing_column(std::string_view sql, const Params& params, const DbError& err) {
  const std::string& state = err.sqlstate();
  std::string_view msg = err.what();
  std::vector<std::size_t> candidates;  // 1-based placeholder numbers
  if (state == "22001") {
    auto width = number_after(msg, "(");
    if (!width) return "";
    for (std::size_t i = 0; i < params.size(); ++i)
      if (params[i] && utf8_length(*params[i]) > static_cast<std::size_t>(*width))
        candidates.push_back(i + 1);
  } else if (state == "22003") {
    if (msg.find("numeric field overflow") != std::string_view::npos) {
      // "... must round to an absolute value less than 10^K" (or "1").
      // Values with more whole digits than that first; then those that
      // reach it only by rounding.
      auto k = static_cast<std::size_t>(number_after(err.detail(), "less than 10^").value_or(0));
      for (std::size_t pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < params.size(); ++i) {
          auto digits = params[i] ? whole_digits(*params[i]) : std::nullopt;
          if (digits && (pass == 0 ? *digits > k : *digits == k)) candidates.push_back(i + 1);
        }
    } else {
      for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i] && is_integer_text(*params[i]) && !fits_int32(*params[i]))
          candidates.push_back(i + 1);
    }
  } else {
    return "";
  }
  // A candidate's column must be one that can refuse the value this way;
  // without the table's shape, ids are at least never blamed for an amount.
  TableShape shape = candidates.empty() ? TableShape{} : shape_of(written_table(sql));
  auto could_refuse = [&](const std::string& column) {
    auto it = shape.find(column);
    if (it == shape.end()) return shape.empty() && !(state == "22003" && id_like(column));
    const ColumnShape& c = it->second;
    if (state == "22001") return c.max_chars == number_after(msg, "(").value_or(-2);
    if (msg.find("numeric field overflow") != std::string_view::npos)
      return c.type == "numeric" && c.precision == number_after(err.detail(), "precision ").value_or(-2) &&
             c.scale == number_after(err.detail(), "scale ").value_or(-2);
    return c.type == "integer" || c.type == "smallint";
  };
  for (std::size_t n : candidates) {
    std::string column = column_of(sql, n);
    if (!column.empty() && could_refuse(column)) return column;
  }
  return "";
}

std::optional<Refusal> refusal_of(const DbError& err) {
  const std::string& state = err.sqlstate();
  std::string_view msg = err.what();
  const std::string& column = err.column();
  std::string field = column.empty() ? std::string() : "\"" + column + "\"";
  if (state == "22001") {
    auto width = number_after(msg, "(");
    std::string limit = width ? ": at most " + std::to_string(*width) + " characters" : "";
    if (field.empty()) return Refusal{Refusal::bad_value, "A text is too long for its field" + limit + "."};
    return Refusal{Refusal::bad_value, field + " is too long" + limit + "."};
  }
  if (state == "22003") {
    std::string limit;
    auto precision = number_after(err.detail(), "precision ");
    auto scale = number_after(err.detail(), "scale ");
    if (precision && scale && *precision > *scale && *scale >= 0) {
      limit = ": at most " + std::string(static_cast<std::size_t>(*precision - *scale), '9');
      if (*scale > 0) limit += "." + std::string(static_cast<std::size_t>(*scale), '9');
    }
    if (field.empty()) return Refusal{Refusal::bad_value, "A number is too large for its field" + limit + "."};
    return Refusal{Refusal::bad_value, field + " is out of range" + limit + "."};
  }
  if (state == "22021" || state == "22P05")
    return Refusal{Refusal::bad_text, "Text must be valid UTF-8 and may not contain a NUL character."};
  if (state.rfind("22", 0) == 0) {
    if (field.empty()) return Refusal{Refusal::bad_value, "A value is not valid for its field."};
    return Refusal{Refusal::bad_value, field + " is not valid."};
  }
  if (state == "23503") {
    // "Key (customer_id)=(5) is not present in table "customers"."
    std::string_view detail = err.detail();
    if (detail.find("is not present in table") != std::string_view::npos) {
      std::string table = quoted_after(detail, "is not present in table");
      return Refusal{Refusal::missing, table.empty() ? "Not found" : thing_of(table) + " not found"};
    }
    return Refusal{Refusal::in_use, "This record is still referred to by other records."};
  }
  return std::nullopt;
}

}  // namespace corvance::db
