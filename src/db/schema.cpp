#include "db/schema.h"

#include <atomic>

#include "db/row_mapping.h"

namespace corvance::db {

// Every table maps through its column list; what stays here is each update's
// answer when the row is gone.

void from_row(const Row& r, Customer& out) { read_columns(r, out); }
Customer insert(Session& s, Customer row) { return insert_row(s, std::move(row)); }
Customer update(Session& s, const Customer& row) {
  return update_row(s, row, "The customer was not found.");
}

void from_row(const Row& r, Employee& out) { read_columns(r, out); }
Employee insert(Session& s, Employee row) { return insert_row(s, std::move(row)); }
Employee update(Session& s, const Employee& row) {
  return update_row(s, row, "The employee was not found.");
}

void from_row(const Row& r, Item& out) { read_columns(r, out); }
Item insert(Session& s, Item row) { return insert_row(s, std::move(row)); }
std::shared_ptr<const Deferred> insert_later(Session& s, Item& row, const std::vector<IdOf>& ids) {
  return insert_row_later(s, row, ids);
}
Item update(Session& s, const Item& row) {
  return update_row(s, row, "The item was not found.");
}
bool update_changed(Session& s, const Item& before, const Item& after) {
  return update_changed<Item>(s, before, after);
}

void from_row(const Row& r, ItemPhoto& out) { read_columns(r, out); }
ItemPhoto insert(Session& s, ItemPhoto row) { return insert_row(s, std::move(row)); }

void from_row(const Row& r, EbayListing& out) { read_columns(r, out); }
EbayListing insert(Session& s, EbayListing row) { return insert_row(s, std::move(row)); }
EbayListing update(Session& s, const EbayListing& row) {
  return update_row(s, row, "The listing was not found.");
}

void from_row(const Row& r, SpotPrice& out) { read_columns(r, out); }
SpotPrice insert(Session& s, SpotPrice row) { return insert_row(s, std::move(row)); }

namespace {
// Constant-initialised, so it is in place before any static constructor
// sets it.
std::atomic<TransactionCheck> transaction_check{nullptr};
void check_transaction(Session& s, const Transaction& row) {
  if (auto check = transaction_check.load()) check(s, row);
}
}  // namespace

void set_transaction_check(TransactionCheck check) { transaction_check.store(check); }

void from_row(const Row& r, Transaction& out) { read_columns(r, out); }
Transaction insert(Session& s, Transaction row) {
  check_transaction(s, row);
  return insert_row(s, std::move(row));
}
std::shared_ptr<const Deferred> insert_later(Session& s, Transaction& row, const std::vector<IdOf>& ids) {
  check_transaction(s, row);
  return insert_row_later(s, row, ids);
}

void from_row(const Row& r, Loan& out) { read_columns(r, out); }
Loan insert(Session& s, Loan row) { return insert_row(s, std::move(row)); }
std::shared_ptr<const Deferred> insert_later(Session& s, Loan& row, const std::vector<IdOf>& ids) {
  return insert_row_later(s, row, ids);
}
Loan update(Session& s, const Loan& row) {
  return update_row(s, row, "The loan was not found.");
}

void from_row(const Row& r, LoanEvent& out) { read_columns(r, out); }
LoanEvent insert(Session& s, LoanEvent row) { return insert_row(s, std::move(row)); }
std::shared_ptr<const Deferred> insert_later(Session& s, LoanEvent& row, const std::vector<IdOf>& ids) {
  return insert_row_later(s, row, ids);
}

void from_row(const Row& r, Register& out) { read_columns(r, out); }
Register insert(Session& s, Register row) { return insert_row(s, std::move(row)); }
Register update(Session& s, const Register& row) {
  return update_row(s, row, "The register was not found.");
}

void from_row(const Row& r, CashDrawerSession& out) { read_columns(r, out); }
CashDrawerSession insert(Session& s, CashDrawerSession row) { return insert_row(s, std::move(row)); }
CashDrawerSession update(Session& s, const CashDrawerSession& row) {
  return update_row(s, row, "The drawer session was not found.");
}

void from_row(const Row& r, DrawerEvent& out) { read_columns(r, out); }
DrawerEvent insert(Session& s, DrawerEvent row) { return insert_row(s, std::move(row)); }

void from_row(const Row& r, TimeClockEntry& out) { read_columns(r, out); }
TimeClockEntry insert(Session& s, TimeClockEntry row) { return insert_row(s, std::move(row)); }
TimeClockEntry update(Session& s, const TimeClockEntry& row) {
  return update_row(s, row, "The time-clock entry was not found.");
}

void from_row(const Row& r, WantListEntry& out) { read_columns(r, out); }
WantListEntry insert(Session& s, WantListEntry row) { return insert_row(s, std::move(row)); }
WantListEntry update(Session& s, const WantListEntry& row) {
  return update_row(s, row, "The want-list entry was not found.");
}

void from_row(const Row& r, Layaway& out) { read_columns(r, out); }
Layaway insert(Session& s, Layaway row) { return insert_row(s, std::move(row)); }
Layaway update(Session& s, const Layaway& row) {
  return update_row(s, row, "The layaway was not found.");
}

void from_row(const Row& r, LayawayPayment& out) { read_columns(r, out); }
LayawayPayment insert(Session& s, LayawayPayment row) { return insert_row(s, std::move(row)); }

void from_row(const Row& r, StoreCreditEntry& out) { read_columns(r, out); }
StoreCreditEntry insert(Session& s, StoreCreditEntry row) { return insert_row(s, std::move(row)); }

void from_row(const Row& r, Setting& out) { read_columns(r, out); }
Setting insert(Session& s, Setting row) { return insert_row(s, std::move(row)); }
Setting update(Session& s, const Setting& row) {
  return update_row(s, row, "The setting was not found.");
}

void from_row(const Row& r, SmsMessage& out) { read_columns(r, out); }
SmsMessage insert(Session& s, SmsMessage row) { return insert_row(s, std::move(row)); }
SmsMessage update(Session& s, const SmsMessage& row) {
  return update_row(s, row, "The text message was not found.");
}

void from_row(const Row& r, FirearmADEvent& out) { read_columns(r, out); }
FirearmADEvent insert(Session& s, FirearmADEvent row) { return insert_row(s, std::move(row)); }

void from_row(const Row& r, LeadsReport& out) { read_columns(r, out); }
LeadsReport insert(Session& s, LeadsReport row) { return insert_row(s, std::move(row)); }
LeadsReport update(Session& s, const LeadsReport& row) {
  return update_row(s, row, "The LEADS report was not found.");
}

void from_row(const Row& r, CustomerDocument& out) { read_columns(r, out); }
CustomerDocument insert(Session& s, CustomerDocument row) { return insert_row(s, std::move(row)); }
CustomerDocument update(Session& s, const CustomerDocument& row) {
  return update_row(s, row, "The document was not found.");
}

void from_row(const Row& r, AuditLog& out) { read_columns(r, out); }
AuditLog insert(Session& s, AuditLog row) { return insert_row(s, std::move(row)); }

}  // namespace corvance::db
