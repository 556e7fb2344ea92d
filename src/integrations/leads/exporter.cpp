/*
 * Reads pawn and buy rows, either for one UTC day or by their absence from a set of reported ids,
 * and turns a day's rows into a CSV file. generate_and_record runs the full path: day query,
 * look-up of customers and items, file, then ledger row, so a write that throws leaves no ledger
 * row behind. Functions that take a session pointer work through db::with_session and hand the
 * same session to the calls inside. The paged and counted reads get the reported set from their
 * caller, while get_unreported_transactions loads it itself. Writer and file_in_output_dir share
 * one export folder, fixed at first use.
 */
#include "integrations/leads/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "core/text.h"
#include "db/repository/leads_repo.h"

namespace corvance::exporter {

namespace fs = std::filesystem;

namespace {

// Both bounds are inclusive, so the upper one has to be the day's last microsecond; the next
// midnight would pull in a row stamped exactly 00:00:00 of the following day.
constexpr std::string_view kDayRows =
    "SELECT * FROM transactions WHERE type IN ('pawn', 'buy') "
    "AND created_at >= $1 AND created_at <= $2 ORDER BY created_at";
// With an empty id array ANY is false for each row, so NOT keeps every pawn and buy. The three
// queries below repeat this filter and have to change with it, or counts and lists would disagree.
constexpr std::string_view kUnreported =
    "SELECT * FROM transactions WHERE type IN ('pawn', 'buy') "
    "AND NOT (id = ANY($1::bigint[])) ORDER BY created_at";
constexpr std::string_view kUnreportedIds =
    "SELECT id FROM transactions WHERE type IN ('pawn', 'buy') "
    "AND NOT (id = ANY($1::bigint[])) ORDER BY created_at";
constexpr std::string_view kUnreportedCount =
    "SELECT count(*) FROM transactions WHERE type IN ('pawn', 'buy') "
    "AND NOT (id = ANY($1::bigint[]))";
constexpr std::string_view kUnreportedCountOfDay =
    "SELECT count(*) FROM transactions WHERE type IN ('pawn', 'buy') "
    "AND NOT (id = ANY($1::bigint[])) AND created_at >= $2 AND created_at <= $3";
constexpr std::string_view kCustomersById = "SELECT * FROM customers WHERE id = ANY($1::bigint[])";
constexpr std::string_view kItemsById = "SELECT * FROM items WHERE id = ANY($1::bigint[])";

// Tied to record() by position alone: a column added, dropped or moved here needs the same change
// there.
const std::vector<std::string> kHeader = {
    "TransactionDate", "TransactionTime", "TransactionType", "LastName",   "FirstName",
    "DateOfBirth",     "IDType",          "IDNumber",        "IDState",    "Address",
    "City",            "State",           "ZIP",             "ItemDescription",
    "SerialNumber",    "Category",        "Amount"};

template <class Row>
std::map<long long, Row> rows_by_id(db::Session& s, std::string_view sql, const std::set<long long>& ids) {
  std::map<long long, Row> out;
  // No ids can match no rows, so the query is spared.
  if (ids.empty()) return out;
  for (auto r : s.exec(sql, db::id_array(ids))) {
    auto row = db::read_row<Row>(r);
    out.emplace(row.id, std::move(row));
  }
  return out;
}

// `c` and `i` are null when the customer or item row is gone. Their columns then become empty
// cells, so the line keeps its 17 fields and later values stay under their headers.
std::vector<text::CsvCell> record(const db::Transaction& t, const db::Customer* c, const db::Item* i) {
  auto opt = [](const std::optional<std::string>& v) { return v.value_or(""); };
  std::vector<text::CsvCell> f;
  f.reserve(kHeader.size());
  const auto [date, time] = t.created_at ? date_and_time(*t.created_at) : std::pair<std::string, std::string>{};
  f.push_back(date);
  f.push_back(time);
  f.emplace_back(to_string(t.type));
  f.push_back(c ? c->last_name : "");
  f.push_back(c ? c->first_name : "");
  f.push_back(c && c->date_of_birth ? to_iso(utc_date(*c->date_of_birth)) : "");
  f.push_back(c && c->id_type ? std::string(to_string(*c->id_type)) : "");
  f.push_back(c ? opt(c->id_number) : "");
  f.push_back(c ? opt(c->id_state) : "");
  f.push_back(c ? opt(c->address) : "");
  f.push_back(c ? opt(c->city) : "");
  f.push_back(c ? opt(c->state) : "");
  f.push_back(c ? opt(c->zip_code) : "");
  f.push_back(i ? i->description : "");
  f.push_back(i ? opt(i->serial_number) : "");
  f.push_back(i && i->category ? std::string(to_string(*i->category)) : "");
  f.push_back(text::CsvCell::money(t.amount));
  return f;
}

// 2024-03-05 gives "leads_20240305.csv". The name depends on the date alone, so a second export of
// a day replaces the first.
std::string file_name(Date d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "leads_%04d%02u%02u.csv", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

// Takes the reason from errno, so it has to be called before anything else can change errno, or
// after the saved value is put back.
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Writes the whole content to a private temporary file beside `target`,
// then puts it in place in one step.
void write_private(const fs::path& target, const std::string& content) {
  // The temporary file stands in the target's own folder because rename cannot cross file systems.
  // mkstemp fills in the X's in place, so from then on `tmpl` is the real name that unlink and
  // rename need.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) fail("cannot create the LEADS export file", target);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered; `done` moves on by what was taken and the loop
    // offers the rest.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink can overwrite errno, so the cause of the failure is kept across the
      // cleanup.
      const int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      errno = err;
      fail("cannot write the LEADS export file", target);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so that a crash does not leave the final name on a
  // file whose data had not reached the disk. An error from close counts as a failed write too,
  // since some file systems report one only then.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    errno = err;
    fail("cannot write the LEADS export file", target);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    errno = err;
    fail("cannot put the LEADS export file in place", target);
  }
}

}  // namespace

std::pair<std::string, std::string> date_and_time(Timestamp t) {
  // "YYYY-MM-DDTHH:MM:SS" once the fraction is cut off.
  const std::string iso = to_iso(std::chrono::floor<std::chrono::seconds>(t));
  // "2024-03-05T14:07:09" splits into "2024-03-05" (from 0, 10 long) and "14:07:09" (from 11, 8
  // long), stepping over the T at 10.
  return {iso.substr(0, 10), iso.substr(11, 8)};
}

Parties parties_of(const std::vector<db::Transaction>& transactions, db::Session& db) {
  // Sets drop repeats: a customer with five pawns in the list is asked for once.
  std::set<long long> customer_ids, item_ids;
  for (const auto& t : transactions) {
    customer_ids.insert(t.customer_id);
    item_ids.insert(t.item_id);
  }
  return {rows_by_id<db::Customer>(db, kCustomersById, customer_ids),
          rows_by_id<db::Item>(db, kItemsById, item_ids)};
}

const fs::path& LEADS_OUTPUT_DIR() {
  static const fs::path dir = [] {
    const char* v = std::getenv("LEADS_OUTPUT_DIR");
    // A variable that is set but empty counts as unset.
    return fs::path(v && *v ? v : "leads_exports");
  }();
  return dir;
}

void _ensure_output_dir() {
  const fs::path& dir = LEADS_OUTPUT_DIR();
  std::error_code ec;
  // symlink_status does not follow a link, so even a dangling link counts as something standing
  // there.
  if (fs::exists(fs::symlink_status(dir, ec))) return;  // whatever stands there is left alone
  // Parent folders get the default permissions; 0700 applies to the last one. A bare name such as
  // "leads_exports" has no parent to make.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // Another export may have made it a moment ago; that is fine.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the LEADS export folder", dir);
}

std::optional<fs::path> file_in_output_dir(const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(LEADS_OUTPUT_DIR(), ec);
  if (ec) return std::nullopt;
  auto in_root = [&](const fs::path& p) -> std::optional<fs::path> {
    std::error_code e;
    const fs::path file = fs::canonical(p, e);
    // canonical has resolved links and ".." by now, so the comparison holds for files directly in
    // the folder. A link leading out of it and a file in a subfolder are both turned down.
    if (e || file.parent_path() != root || !fs::is_regular_file(file, e)) return std::nullopt;
    return file;
  };
  if (auto file = in_root(stored)) return file;
  // A relative path was written against the working folder of its day; the
  // export folder has since moved (into the data folder, say), and the file
  // with it: it is found there by its name.
  if (fs::path(stored).is_relative()) return in_root(root / fs::path(stored).filename());
  return std::nullopt;
}

std::vector<db::Transaction> get_transactions_for_date(Date report_date, db::Session* db) {
  const Timestamp start{std::chrono::sys_days(report_date)};
  // For 2024-03-05 the range runs from 00:00:00.000000 to 23:59:59.999999.
  const Timestamp last = start + std::chrono::days(1) - std::chrono::microseconds(1);
  return db::with_session(db, [&](db::Session& s) {
    return db::read_rows<db::Transaction>(s.exec(kDayRows, start, last));
  });
}

std::vector<db::Transaction> get_unreported_transactions(db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    const std::set<long long> reported = leads_repo::get_reported_transaction_ids(&s);
    return db::read_rows<db::Transaction>(s.exec(kUnreported, db::id_array(reported)));
  });
}

void each_unreported_page(db::Session& s, const std::set<long long>& reported, const db::PageHold& hold,
                          const std::function<void(const db::Result&)>& each) {
  db::RowPages pages(s, kUnreported, {db::to_param(db::id_array(reported))}, hold);
  // An empty page marks the end, so `each` is not called with one.
  for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next()) each(*page);
}

std::vector<long long> unreported_ids(db::Session& s, const std::set<long long>& reported,
                                      const std::function<void(std::uint64_t)>& reserve) {
  std::vector<long long> out;
  // The costliest page is reserved once; the ids as their vector grows.
  std::uint64_t page_held = 0;
  const db::PageHold hold = [&](const db::PageCost& c) {
    const std::uint64_t need = c.bytes + c.rows * 64;
    // Reserves just the rise over the costliest page so far: needs of 1000, 800 and 1500 bytes
    // reserve 1000, nothing and 500.
    if (need > page_held && reserve) reserve(need - page_held);
    page_held = std::max(page_held, need);
  };
  db::RowPages pages(s, kUnreportedIds, {db::to_param(db::id_array(reported))}, hold);
  for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next()) {
    if (out.size() + page->size() > out.capacity()) {
      // At least doubles, which keeps copying rare. With 900 ids in a capacity of 1000, a page of
      // 300 needs 1200, so the capacity becomes 2000 and room for 1000 more ids is reserved before
      // it is allocated.
      const std::size_t grown = std::max(out.size() + page->size(), 2 * out.capacity());
      if (reserve) reserve((grown - out.capacity()) * sizeof(long long));
      out.reserve(grown);
    }
    for (auto r : *page) out.push_back(r[0].int64());
  }
  return out;
}

long long count_unreported(db::Session& s, const std::set<long long>& reported, std::optional<Date> day) {
  if (!day) return s.exec(kUnreportedCount, db::id_array(reported))[0][0].int64();
  const Timestamp start{std::chrono::sys_days(*day)};
  const Timestamp last = start + std::chrono::days(1) - std::chrono::microseconds(1);
  return s.exec(kUnreportedCountOfDay, db::id_array(reported), start, last)[0][0].int64();
}

std::string write_csv(const std::vector<db::Transaction>& transactions, Date report_date, db::Session& db) {
  _ensure_output_dir();
  const fs::path path = LEADS_OUTPUT_DIR() / file_name(report_date);

  const auto [customers, items] = parties_of(transactions, db);

  auto line = [](const auto& fields) {
    return text::csv_line(std::vector<text::CsvCell>(fields.begin(), fields.end()));
  };
  std::string body = line(kHeader);
  for (const auto& t : transactions) {
    auto c = customers.find(t.customer_id);
    auto i = items.find(t.item_id);
    body += line(record(t, c == customers.end() ? nullptr : &c->second,
                                                 i == items.end() ? nullptr : &i->second));
  }
  // The text is complete before the disk is touched, so a database error during the look-ups
  // leaves an earlier file of that day as it was. No transactions give a file with the header line
  // alone.
  write_private(path, body);
  return path.string();
}

std::string generate_daily_report(std::optional<Date> report_date, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    const Date day = report_date.value_or(local_today());
    return write_csv(get_transactions_for_date(day, &s), day, s);
  });
}

Generated generate_and_record(std::optional<Date> report_date, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    const Date day = report_date.value_or(local_today());
    // One read serves both file and ledger. A second query could pick up a pawn entered in between
    // and list an id the file does not hold.
    const auto rows = get_transactions_for_date(day, &s);
    Generated out;
    out.filename = write_csv(rows, day, s);
    for (const auto& t : rows) out.transaction_ids.push_back(t.id);
    out.count = static_cast<long long>(out.transaction_ids.size());
    out.report_id = leads_repo::create_report(out.filename, out.transaction_ids,
                                              db::LeadsReportStatus::pending, std::nullopt, &s)
                        .id;
    return out;
  });
}

}  // namespace corvance::exporter
