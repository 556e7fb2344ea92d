#pragma once
// A table's row described once: the row struct names its table and lists its
// columns as name / member-pointer pairs, and db/row_mapping.h derives
// reading, inserting and updating from that list. Any struct can be
// described this way:
//
//   struct Store {
//     static constexpr std::string_view table = "stores";
//     long long id = 0;
//     std::string name{};
//     std::optional<Timestamp> created_at{};
//     static constexpr auto columns() {
//       return std::tuple{column("id", &Store::id, col::serial),
//                         column("name", &Store::name),
//                         column("created_at", &Store::created_at, col::stamp)};
//     }
//   };
//
// This header stays light because the header of the shop's row structs
// includes it; the templates that do the work live in db/row_mapping.h.
#include <concepts>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvance::db {

// For an insert queued to go with others (insert_later): a key column given
// the id of the row of `table` with this global id, inserted before it in the
// same exchange.
struct IdOf {
  std::string column;
  std::string table;
  std::string global_id;
};

// What a column does besides holding its member's value; combine with |.
namespace col {
// The id the database assigns: never inserted; update() finds the row by it.
inline constexpr unsigned serial = 1u << 0;
// A key the program chooses: inserted; update() finds the row by it.
inline constexpr unsigned key = 1u << 1;
// A fresh UUID on insert unless the row already names itself; never updated.
inline constexpr unsigned global_id = 1u << 2;
// Set to now on insert when unset; update() keeps the stored value when unset.
inline constexpr unsigned stamp = 1u << 3;
// Set to now on insert when unset; update() moves it to now only when another
// written column actually changed.
inline constexpr unsigned updated_at = 1u << 4;
// Binary data (bytea) held in a std::string.
inline constexpr unsigned bytea = 1u << 5;
// A uuid column held as text.
inline constexpr unsigned uuid = 1u << 6;
// A jsonb column held as its JSON text.
inline constexpr unsigned json = 1u << 7;
}  // namespace col

template <class T, class M>
struct Column {
  std::string_view name;
  M T::*member;
  unsigned flags = 0;
};

template <class T, class M>
constexpr Column<T, M> column(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class T>
concept DescribedRow = requires {
  { T::table } -> std::convertible_to<std::string_view>;
  T::columns();
};

// A row read from a result row; `from_row(row, T&)` is found beside T (the
// shop's rows in db/schema.h, the Hub's in hub/rows.h).
template <class T, class R>
T read_row(const R& r) {
  T out;
  from_row(r, out);
  return out;
}

template <class T, class Res>
std::vector<T> read_rows(const Res& res) {
  std::vector<T> out;
  out.reserve(res.size());
  for (auto r : res) out.push_back(read_row<T>(r));
  return out;
}

}  // namespace corvance::db
