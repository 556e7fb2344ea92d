#pragma once
// The daily LEADS CSV file and the pool of transactions still to report.
//
// The file, "leads_YYYYMMDD.csv" in the export folder, lists one day's
// pawns and buys in 17 columns (customer identity and address, item,
// amount). It holds ID numbers and addresses, so the folder is created
// 0700 and each file is written 0600, whole, through a temporary file that
// replaces the old one at once (two exports of one day never mix).
//
// With a session given it is used and left open; without one each
// operation opens its own and closes it. Errors reach the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::exporter {

// The export folder: LEADS_OUTPUT_DIR as read at first use, else
// "leads_exports" under the working folder.
const std::filesystem::path& LEADS_OUTPUT_DIR();

// The pawns and buys created on that date (stored UTC stamps, both ends of
// the day included), oldest first.
std::vector<db::Transaction> get_transactions_for_date(Date report_date, db::Session* db = nullptr);
// Every pawn and buy that no submitted report lists, oldest first.
std::vector<db::Transaction> get_unreported_transactions(db::Session* db = nullptr);

// The same read in `s`'s transaction a page at a time (db/row_pages.h),
// given the ids the ledger lists as reported
// (leads_repo::get_reported_transaction_ids): `each` gets each page.
void each_unreported_page(db::Session& s, const std::set<long long>& reported, const db::PageHold& hold,
                          const std::function<void(const db::Result&)>& each);
// Their ids alone, oldest first, each page reserved through `reserve`
// before it is read (what it holds, and the ids it adds).
std::vector<long long> unreported_ids(db::Session& s, const std::set<long long>& reported,
                                      const std::function<void(std::uint64_t)>& reserve);
// How many there are, counted by the database; with `day`, those created
// on that date (stored UTC stamps, as get_transactions_for_date).
long long count_unreported(db::Session& s, const std::set<long long>& reported,
                           std::optional<Date> day = std::nullopt);

// Writes the rows, as given, to the file of that date; returns its path
// (folder and name joined).
std::string write_csv(const std::vector<db::Transaction>& transactions, Date report_date,
                      db::Session& db);
// The file of one day (default: today's local date) and nothing else: what
// the command-line export calls. Returns the path written.
std::string generate_daily_report(std::optional<Date> report_date = std::nullopt,
                                  db::Session* db = nullptr);

struct Generated {
  long long report_id = 0;
  std::string filename;
  std::vector<long long> transaction_ids;  // in file order
  long long count = 0;
};
// The day's file, then a pending ledger row listing exactly the ids written
// (committed at once, with whatever the caller's session had pending).
Generated generate_and_record(std::optional<Date> report_date = std::nullopt, db::Session* db = nullptr);

// The customers and items of some transactions, by id, in one look-up
// each; a row that is gone is simply absent.
struct Parties {
  std::map<long long, db::Customer> customers;
  std::map<long long, db::Item> items;
};
Parties parties_of(const std::vector<db::Transaction>& transactions, db::Session& db);

// A stored stamp as "%Y-%m-%d" and "%H:%M:%S" (fraction dropped, no zone).
std::pair<std::string, std::string> date_and_time(Timestamp t);

// Creates the export folder (0700) when nothing stands at its path.
void _ensure_output_dir();

// The path of a file inside the export folder, resolved, when `stored`
// names one that exists, or is a relative path whose file now lies in the
// export folder by the same name; none for anything else.
std::optional<std::filesystem::path> file_in_output_dir(const std::string& stored);

}  // namespace corvance::exporter
