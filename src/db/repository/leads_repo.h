#pragma once
// The ledger of law-enforcement reports: one row per report, with the ids
// of the transactions it covers. A transaction counts as reported exactly
// when a report with status submitted lists it; a pending report (a CSV
// file not yet confirmed as uploaded) leaves its transactions unreported.
//
// Rows are never deleted, and after insertion only mark_submitted changes
// one. The two writers commit the session they work in, a caller's too.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/schema.h"

namespace corvance::leads_repo {

// The ids listed by submitted reports. A row whose stored list cannot be
// read adds nothing (or stops at its first unreadable element).
std::set<long long> get_reported_transaction_ids(db::Session* db = nullptr);

// Adds a report (reported_at: now), commits and returns it as stored. The
// ids are kept in the given order, duplicates included.
db::LeadsReport create_report(const std::optional<std::string>& filename,
                              const std::vector<long long>& transaction_ids,
                              db::LeadsReportStatus status = db::LeadsReportStatus::pending,
                              const std::optional<std::string>& notes = std::nullopt,
                              db::Session* db = nullptr);

// Every report, newest first (then highest id first).
std::vector<db::LeadsReport> list_reports(db::Session* db = nullptr);
std::optional<db::LeadsReport> get_report(long long report_id, db::Session* db = nullptr);

// Sets the status to submitted; non-empty notes replace the stored ones.
// None (and nothing written) when there is no such report.
std::optional<db::LeadsReport> mark_submitted(long long report_id,
                                              const std::optional<std::string>& notes = std::nullopt,
                                              db::Session* db = nullptr);

// The stored form of an id list: "[12, 15, 31]", "[]" when empty.
std::string ids_text(const std::vector<long long>& ids);
// The number of elements of a stored list, duplicates counted; 0 when the
// text is missing, empty or not a JSON array.
std::size_t stored_id_count(const std::optional<std::string>& stored);

}  // namespace corvance::leads_repo
