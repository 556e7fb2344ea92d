#pragma once
// The customers table: the one module that reads and writes it. Banned
// customers and the walk-in customer come back from a look-up by id like any
// other; the list and the search leave the walk-in out, so staff can't pick,
// ban or edit it from there.
//
// Writers (create, ban, update, and the walk-in's first creation) commit the
// session they work in, a caller's too, and return the row read back.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::customer_repo {

inline constexpr const char* WALKIN_FIRST_NAME = "Walk-in";
inline constexpr const char* WALKIN_LAST_NAME = "Cash";

struct NewCustomer {
  std::string first_name;
  std::string last_name;
  std::optional<std::string> address = std::nullopt;
  std::optional<std::string> city = std::nullopt;
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> zip_code = std::nullopt;
  std::optional<Timestamp> date_of_birth = std::nullopt;
  std::optional<db::IDType> id_type = std::nullopt;
  std::optional<std::string> id_number = std::nullopt;
  std::optional<std::string> id_state = std::nullopt;
  std::optional<std::string> phone = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// Stores the values unchanged (no trimming or checks); commits.
db::Customer create_customer(const NewCustomer& c, db::Session* db = nullptr);
std::optional<db::Customer> get_customer_by_id(long long customer_id, db::Session* db = nullptr);
// Every customer but the walk-in, by last name.
std::vector<db::Customer> list_customers(db::Session* db = nullptr);
// Customers (never the walk-in) matching every whitespace-separated token of
// the query in first name, last name or phone (case-insensitive LIKE,
// "%token%", the token's own wildcards kept), by last name. No token: an
// empty list and no query.
std::vector<db::Customer> search_customers(const std::string& query, db::Session* db = nullptr);
// The same two, each row handed to `each` as it is read, a page at a time.
void list_customers(const db::EachRow<db::Customer>& each, db::Session* db = nullptr);
void search_customers(const std::string& query, const db::EachRow<db::Customer>& each, db::Session* db = nullptr);
// The walk-in customer, created (and committed) on first use.
db::Customer get_or_create_walkin(db::Session* db = nullptr);
// A typed ID is on record: an ID type and a non-empty ID number (blanks
// count). No database access.
bool customer_has_id(const db::Customer* customer);
inline bool customer_has_id(const std::optional<db::Customer>& c) {
  return customer_has_id(c ? &*c : nullptr);
}
// Sets is_banned (for good) and commits; nullopt when there is no such row.
std::optional<db::Customer> ban_customer(long long customer_id, db::Session* db = nullptr);

// One column to set through update_customer; a null value stores NULL.
using Value = std::variant<std::nullptr_t, std::string, bool, long long, Timestamp, db::IDType>;
struct Change {
  std::string column;
  Value value;
};
// Sets the named columns in order (names that are no column of the table are
// skipped) and commits, also when nothing applied; nullopt when there is no
// such row. Protects no column: the routes decide what may be passed.
std::optional<db::Customer> update_customer(long long customer_id,
                                            const std::vector<Change>& changes,
                                            db::Session* db = nullptr);

}  // namespace corvance::customer_repo
