#pragma once
// Reporting pawns and buys to LeadsOnline as whole tickets: the requested
// transactions are widened to every pawn or buy row of their tickets,
// grouped one ticket per group, built into ticket XML (customer, up to
// three ID scans, one item per row) and sent one after another. Each
// accepted ticket is entered in the report ledger as submitted at once, in
// a unit of work of its own, so a later failure cannot lose the record of
// what LeadsOnline already holds.
//
// Expected failures (not configured, missing id, a group that may not be
// reported, a ticket that cannot be built, a refusal or a transport
// failure) come back as results; database errors are thrown.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/schema.h"
#include "integrations/leads/soap_client.h"

namespace corvance::api_submit {

using Json = nlohmann::ordered_json;

inline constexpr std::array<db::TransactionType, 2> REPORTABLE_TYPES = {db::TransactionType::pawn,
                                                                        db::TransactionType::buy};
bool is_reportable(db::TransactionType type);

// ---- ticket assembly

// Customer documents, by id.
using Scans = std::set<long long>;

struct LeadsTicket {
  // The ticket element, its scans read a piece at a time as it is sent.
  http::PiecedBody ticket;
  // The scans found not to open as they were read (the request then ended
  // unsent).
  std::shared_ptr<Scans> unreadable;
  // The ticket as one text, its scans read whole (small tickets, tests).
  std::string xml() const { return ticket.whole().value_or(""); }
  std::string ticket_type;      // "Pawn" or "Buy"
  std::string ticket_number;    // the head row's ticket id, else its id
  std::string ticket_datetime;  // "%m/%d/%Y %H:%M" of the head row
  int item_count = 0;
  int image_count = 0;
};

// The ticket of one group; the first row is the head (customer, type,
// number, time, images, redeem-by date). Throws for an empty group, a row
// that is neither pawn nor buy, a head without a creation time, and
// database errors. Reads only, and no scan's bytes: those are read, a
// piece at a time, as the ticket is sent. The scans `left_out` are passed
// over.
LeadsTicket build_ticket(const std::vector<db::Transaction>& txns, db::Session& db,
                         const Scans& left_out = {});
// The Item element of one row.
std::string _item_xml_for(const db::Transaction& txn, db::Session& db);
// Image elements of the customer's ID scans: the newest document of each
// kind (front, back, thumbprint) not `left_out`, at most three, each read
// and opened as it is sent; one that doesn't open marks itself in
// `unreadable`.
std::vector<http::PiecedBody> customer_images(long long customer_id, db::Session& db, const Scans& left_out = {},
                                              const std::shared_ptr<Scans>& unreadable = nullptr);
// The newest readable one of each kind as text, each scan read whole.
std::vector<std::string> _customer_images_xml(long long customer_id, db::Session& db);

// ---- grouping and submission

// The submission result:
//   {"ok", "configured": true, "submitted", "failed", "results", "report_id", "environment"}
// or, when the connection is not set up (nothing read, sent or written):
//   {"ok": false, "configured": false, "error", "results": [], "submitted": 0,
//    "failed": 0, "report_id": null, "environment"}
// report_id is the first ledger row written by the call, null when none.
// `db` is used for reading; it is committed (ending its read) before each
// ticket goes out, so the caller should have no pending work in it.
// `timeout_seconds` bounds each ticket's exchange with the service.
// What a ticket holds while it is built and sent (its text, one piece of
// one scan, the service's answer) is given to `reserve` before any is
// read or sent: the same whatever the scans' sizes.
Json submit_and_record(const std::vector<long long>& txn_ids, db::Session& db,
                       const std::optional<std::string>& environment = std::nullopt,
                       double timeout_seconds = 60,
                       const std::function<void(std::uint64_t)>& reserve = nullptr);
// What building and sending one ticket holds.
std::uint64_t ticket_holds();

// The group result of one group: refused, not built, or sent.
Json submit_group(const std::vector<db::Transaction>& txns, const soap_client::LeadsCreds& creds,
                  db::Session& db, double timeout_seconds = 60);

// The groups, ascending by their smallest id, and the requested ids that
// matched no transaction (request order, repeats kept).
std::pair<std::vector<std::vector<db::Transaction>>, std::vector<long long>> _expand_and_group(
    const std::vector<long long>& txn_ids, db::Session& db);
// The row's ticket id, or "txn:<id>" for a row without one.
std::string _group_key(const db::Transaction& txn);

// The loan on the row's item and customer opened last, if any.
std::optional<db::Loan> _find_loan(const db::Transaction& txn, db::Session& db);
// LeadsOnline's wording of the customer's ID type ("TXDL", "DL",
// "StateID", "Passport", "MIL", "Other"), empty when there is none.
std::string _id_type_str(const db::Customer& customer);
// "%m/%d/%Y %H:%M", seconds dropped, no zone conversion.
std::string _ticket_datetime(Timestamp dt);

}  // namespace corvance::api_submit
