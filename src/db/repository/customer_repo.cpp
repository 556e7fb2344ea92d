#include "db/repository/customer_repo.h"

namespace corvance::customer_repo {

namespace {

using db::Customer;
using db::Session;

constexpr std::string_view kById = "SELECT * FROM customers WHERE id = $1";
constexpr std::string_view kList =
    "SELECT * FROM customers WHERE is_system IS NOT TRUE ORDER BY last_name";
constexpr std::string_view kWalkin = "SELECT * FROM customers WHERE is_system IS TRUE LIMIT 1";

}  // namespace

Customer create_customer(const NewCustomer& c, Session* db) {
  return db::with_session(db, [&](Session& s) {
    Customer row{.first_name = c.first_name,
                 .last_name = c.last_name,
                 .address = c.address,
                 .city = c.city,
                 .state = c.state,
                 .zip_code = c.zip_code,
                 .date_of_birth = c.date_of_birth,
                 .id_type = c.id_type,
                 .id_number = c.id_number,
                 .id_state = c.id_state,
                 .phone = c.phone,
                 .email = c.email,
                 .notes = c.notes};
    Customer stored = db::insert(s, std::move(row));
    s.commit();
    return db::read_row<Customer>(s.exec(kById, stored.id)[0]);
  });
}

std::optional<Customer> get_customer_by_id(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Customer> {
    db::Result res = s.exec(kById, customer_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Customer>(res[0]);
  });
}

std::vector<Customer> list_customers(Session* db) {
  return db::with_session(db, [&](Session& s) { return db::read_rows<Customer>(s.exec(kList)); });
}

Customer get_or_create_walkin(Session* db) {
  return db::with_session(db, [&](Session& s) {
    db::Result res = s.exec(kWalkin);
    if (!res.empty()) return db::read_row<Customer>(res[0]);
    Customer row{.first_name = WALKIN_FIRST_NAME,
                 .last_name = WALKIN_LAST_NAME,
                 .notes = "System account for anonymous cash sales. Do not edit or delete.",
                 .is_system = true};
    Customer stored = db::insert(s, std::move(row));
    s.commit();
    return db::read_row<Customer>(s.exec(kById, stored.id)[0]);
  });
}

}  // namespace corvance::customer_repo
