#pragma once
// The customers table: the one module that reads and writes it. Banned
// customers and the walk-in customer come back from a look-up by id like any
// other; the list leaves the walk-in out.
#include <optional>
#include <string>
#include <vector>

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
// The walk-in customer, created (and committed) on first use.
db::Customer get_or_create_walkin(db::Session* db = nullptr);

}  // namespace corvance::customer_repo
