#pragma once
// Reading, inserting and updating any described row (see db/row.h), derived
// from its column list. Include it where rows are mapped, not in headers.
//
// - read_columns fills each described column from a `SELECT *` row by name;
//   columns the struct doesn't describe are ignored.
// - insert_row fills the program-side defaults (global_id, "now" stamps: an
//   empty optional or a zero Timestamp),
//   writes every column but a serial id and returns the stored row.
// - update_row writes back every column but the key and global_id; an unset
//   stamp keeps the stored one, and updated_at moves to now only when a
//   written column actually changed.
// - update_changed writes only the columns whose values differ between the
//   row as read and as edited, with updated_at moved to now, so that two
//   edits of one row keep each other's other columns.
// The SQL of each statement is built once per row type.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/decimal.h"
#include "core/enum.h"
#include "core/errors.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/row.h"
#include "db/session.h"

namespace corvance::db {

namespace row_detail {

template <class V>
struct Optional : std::false_type {
  using type = V;
};
template <class V>
struct Optional<std::optional<V>> : std::true_type {
  using type = V;
};

template <class>
inline constexpr bool kUnsupported = false;

template <class V>
V read_value(const Field& f, unsigned flags) {
  if constexpr (Optional<V>::value) {
    if (f.is_null()) return std::nullopt;
    return read_value<typename Optional<V>::type>(f, flags);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return (flags & col::bytea) ? f.bytes() : f.text();
  } else if constexpr (std::is_same_v<V, bool>) {
    return f.boolean();
  } else if constexpr (std::is_same_v<V, int>) {
    return f.int32();
  } else if constexpr (std::is_same_v<V, long long>) {
    return f.int64();
  } else if constexpr (std::is_same_v<V, Decimal>) {
    return f.decimal();
  } else if constexpr (std::is_same_v<V, Timestamp>) {
    return f.timestamp();
  } else if constexpr (std::is_same_v<V, Date>) {
    return f.date();
  } else if constexpr (std::is_enum_v<V>) {
    return f.as_enum<V>();
  } else {
    static_assert(kUnsupported<V>, "no reader for this column type");
  }
}

template <class V>
Param param_value(const V& v, unsigned flags) {
  if constexpr (Optional<V>::value) {
    return v ? param_value(*v, flags) : std::nullopt;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return (flags & col::bytea) ? to_param(Bytes{v}) : to_param(v);
  } else {
    return to_param(v);
  }
}

// The type a parameter is cast to where PostgreSQL can't infer it (the
// change comparison of an update).
template <class V>
std::string sql_type(unsigned flags) {
  if constexpr (Optional<V>::value) {
    return sql_type<typename Optional<V>::type>(flags);
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (flags & col::bytea) return "bytea";
    if (flags & col::uuid) return "uuid";
    if (flags & col::json) return "jsonb";
    return "text";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<V, int>) {
    return "integer";
  } else if constexpr (std::is_same_v<V, long long>) {
    return "bigint";
  } else if constexpr (std::is_same_v<V, Decimal>) {
    return "numeric";
  } else if constexpr (std::is_same_v<V, Timestamp>) {
    return "timestamp";
  } else if constexpr (std::is_same_v<V, Date>) {
    return "date";
  } else if constexpr (std::is_enum_v<V>) {
    return std::string(EnumInfo<V>::type_name);
  } else {
    static_assert(kUnsupported<V>, "no SQL type for this column type");
  }
}

template <class T, class F>
void for_each_column(F&& f) {
  std::apply([&](const auto&... c) { (f(c), ...); }, T::columns());
}

// The member type a column points at (unevaluated only).
template <class T, class M>
M member_type(const Column<T, M>&);

inline constexpr unsigned kKey = col::serial | col::key;
inline constexpr unsigned kNow = col::stamp | col::updated_at;

// How many columns carry any of `flags`, at compile time.
template <DescribedRow T>
constexpr int count_columns(unsigned flags) {
  return std::apply([&](const auto&... c) { return (((c.flags & flags) ? 1 : 0) + ... + 0); },
                    T::columns());
}

inline void append(std::string& list, std::string_view item) {
  if (!list.empty()) list += ", ";
  list += item;
}

// What an insert reads back: every column but binary data, which the
// caller already holds (a photo's megabytes would otherwise come back as
// twice as many bytes of hex text).
template <DescribedRow T>
std::string returned_columns() {
  if (count_columns<T>(col::bytea) == 0) return "*";
  std::string names;
  for_each_column<T>([&](const auto& c) {
    if (!(c.flags & col::bytea)) append(names, quote_ident(c.name));
  });
  return names;
}

template <DescribedRow T>
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string names, values;
    int n = 0;
    for_each_column<T>([&](const auto& c) {
      if (c.flags & col::serial) return;
      append(names, quote_ident(c.name));
      append(values, "$" + std::to_string(++n));
    });
    return "INSERT INTO " + quote_ident(T::table) + " (" + names + ") VALUES (" + values +
           ") RETURNING " + returned_columns<T>();
  }();
  return sql;
}

// $1 is the key, then the written columns in order, then now when the
// table has an updated_at.
template <DescribedRow T>
const std::string& update_sql() {
  static const std::string sql = [] {
    std::string key, sets, compared, compared_to, updated;
    int n = 1;
    for_each_column<T>([&](const auto& c) {
      const std::string name = quote_ident(c.name);
      if (c.flags & kKey) {
        key = name;
      } else if (c.flags & col::updated_at) {
        updated = name;
      } else if (!(c.flags & col::global_id)) {
        using V = decltype(member_type(c));
        const std::string p = "$" + std::to_string(++n) + "::" + sql_type<V>(c.flags);
        if (c.flags & col::stamp) {
          append(sets, name + " = COALESCE(" + p + ", " + name + ")");
        } else {
          append(sets, name + " = " + p);
          append(compared, name);
          append(compared_to, p);
        }
      }
    });
    if (!updated.empty())
      append(sets, updated + " = CASE WHEN ROW(" + compared + ") IS DISTINCT FROM ROW(" +
                       compared_to + ") THEN $" + std::to_string(n + 1) + "::timestamp ELSE " +
                       updated + " END");
    return "UPDATE " + quote_ident(T::table) + " SET " + sets + " WHERE " + key +
           " = $1 RETURNING *";
  }();
  return sql;
}

}  // namespace row_detail

template <DescribedRow T>
void read_columns(const Row& r, T& out) {
  row_detail::for_each_column<T>([&](const auto& c) {
    using V = decltype(row_detail::member_type(c));
    out.*c.member = row_detail::read_value<V>(r[c.name], c.flags);
  });
}

// Lets read_row / read_rows (db/schema.h) take any described row.
template <DescribedRow T>
void from_row(const Row& r, T& out) {
  read_columns(r, out);
}

// Fills the program-side insert defaults of `row` and gives the parameters
// of insert_sql. With `take_blobs`, the row's binary data moves into its
// parameters instead of being copied (insert_row gives it back).
template <DescribedRow T>
Params insert_params(T& row, bool take_blobs = false) {
  const Timestamp now = utc_now();
  Params params;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (c.flags & col::serial) return;
    using V = decltype(row_detail::member_type(c));
    V& v = row.*c.member;
    if constexpr (std::is_same_v<V, std::string>) {
      if ((c.flags & col::global_id) && v.empty()) v = uuid4();
    }
    if constexpr (std::is_same_v<V, std::optional<Timestamp>>) {
      if ((c.flags & row_detail::kNow) && !v) v = now;
    }
    if constexpr (std::is_same_v<V, Timestamp>) {
      if ((c.flags & row_detail::kNow) && v == Timestamp{}) v = now;
    }
    if constexpr (std::is_same_v<V, std::string>) {
      if (take_blobs && (c.flags & col::bytea)) return params.push_back(to_param(Bytes{std::move(v)}));
    }
    params.push_back(row_detail::param_value(v, c.flags));
  });
  return params;
}

template <DescribedRow T>
T insert_row(Session& s, T row) {
  Params params = insert_params(row, true);
  const Result stored = s.exec(row_detail::insert_sql<T>(), params);
  T out;
  std::size_t i = 0;
  row_detail::for_each_column<T>([&](const auto& c) {
    using V = decltype(row_detail::member_type(c));
    Param* sent = (c.flags & col::serial) ? nullptr : &params[i++];
    if (!(c.flags & col::bytea)) {
      out.*c.member = row_detail::read_value<V>(stored.at(0)[c.name], c.flags);
      return;
    }
    out.*c.member = std::move(row.*c.member);
    if constexpr (std::is_same_v<V, std::string>) {
      if (sent && *sent && sent->binary) out.*c.member = std::move(**sent);
    }
  });
  return out;
}

// The insert queued to go with the session's next exchange; each IdOf
// column takes the id of the row its global id names, queued before it.
// A row with a global id can be read back by it, should the answer to its
// insert be lost with a COMMIT that stored it.
template <DescribedRow T>
std::shared_ptr<const Deferred> insert_row_later(Session& s, T& row, const std::vector<IdOf>& ids) {
  Params params = insert_params(row);
  std::string reread;
  Params reread_params;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (!(c.flags & col::global_id)) return;
    reread = "SELECT " + row_detail::returned_columns<T>() + " FROM " + quote_ident(T::table) + " WHERE " +
             quote_ident(c.name) + " = $1::uuid";
    reread_params = {row_detail::param_value(row.*c.member, c.flags)};
  });
  const auto queue = [&](const std::string& sql) {
    return reread.empty() ? s.defer(sql, std::move(params))
                          : s.defer(sql, std::move(params), std::move(reread), std::move(reread_params));
  };
  if (ids.empty()) return queue(row_detail::insert_sql<T>());
  std::string names, values;
  int n = 0;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (c.flags & col::serial) return;
    row_detail::append(names, quote_ident(c.name));
    const std::string p = "$" + std::to_string(++n);
    auto id = std::find_if(ids.begin(), ids.end(), [&](const IdOf& i) { return i.column == c.name; });
    if (id == ids.end()) {
      row_detail::append(values, p);
      return;
    }
    row_detail::append(values, "(SELECT id FROM " + quote_ident(id->table) + " WHERE global_id = " + p +
                                   "::uuid)");
    params[n - 1] = id->global_id;
  });
  return queue("INSERT INTO " + quote_ident(T::table) + " (" + names + ") VALUES (" + values + ") RETURNING *");
}

// Throws NotFound(not_found) when no row has the key.
template <DescribedRow T>
T update_row(Session& s, const T& row, std::string_view not_found) {
  static_assert(row_detail::count_columns<T>(row_detail::kKey) == 1,
                "an updated row needs exactly one serial or key column");
  Params params;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (c.flags & row_detail::kKey) params.push_back(row_detail::param_value(row.*c.member, c.flags));
  });
  bool has_updated_at = false;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (c.flags & col::updated_at) has_updated_at = true;
    if (c.flags & (row_detail::kKey | col::updated_at | col::global_id)) return;
    params.push_back(row_detail::param_value(row.*c.member, c.flags));
  });
  if (has_updated_at) params.push_back(to_param(utc_now()));
  Result res = s.exec(row_detail::update_sql<T>(), params);
  if (res.empty()) throw NotFound(std::string(not_found));
  T out;
  read_columns(res[0], out);
  return out;
}

// The columns of `after` that differ from `before` (the same row as read
// earlier), written alone with updated_at set to now; nothing at all when
// none differs. A stamp left unset keeps the stored one, as update_row does.
// The key, global_id and updated_at themselves are never compared. Returns
// whether it wrote.
template <DescribedRow T>
bool update_changed(Session& s, const T& before, const T& after) {
  static_assert(row_detail::count_columns<T>(row_detail::kKey) == 1,
                "an updated row needs exactly one serial or key column");
  Params params;
  row_detail::for_each_column<T>([&](const auto& c) {
    if (c.flags & row_detail::kKey) params.push_back(row_detail::param_value(after.*c.member, c.flags));
  });
  std::string key, sets, updated;
  row_detail::for_each_column<T>([&](const auto& c) {
    const std::string name = quote_ident(c.name);
    if (c.flags & row_detail::kKey) {
      key = name;
      return;
    }
    if (c.flags & col::updated_at) {
      updated = name;
      return;
    }
    if (c.flags & col::global_id) return;
    using V = decltype(row_detail::member_type(c));
    const V& was = before.*c.member;
    const V& now = after.*c.member;
    if constexpr (row_detail::Optional<V>::value) {
      if ((c.flags & col::stamp) && !now) return;
    }
    if (was == now) return;
    params.push_back(row_detail::param_value(now, c.flags));
    row_detail::append(sets, name + " = $" + std::to_string(params.size()) +
                                 "::" + row_detail::sql_type<V>(c.flags));
  });
  if (sets.empty()) return false;
  if (!updated.empty()) {
    params.push_back(to_param(utc_now()));
    row_detail::append(sets, updated + " = $" + std::to_string(params.size()) + "::timestamp");
  }
  s.exec("UPDATE " + quote_ident(T::table) + " SET " + sets + " WHERE " + key + " = $1", params);
  return true;
}

}  // namespace corvance::db
