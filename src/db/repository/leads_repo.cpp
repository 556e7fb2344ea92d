/*
 * Stores leads reports with their transaction ids as a JSON text column, and reads that text back
 * tolerantly. create_report writes the list through ids_text. get_reported_transaction_ids takes
 * only submitted rows, runs each through parse and as_id, and merges the ids into one set, so
 * mark_submitted is what makes a pending report's ids appear there. Both writers read the row back
 * through reread before they commit.
 */
#include "db/repository/leads_repo.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace corvance::leads_repo {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kSubmittedIds =
    "SELECT transaction_ids FROM leads_reports WHERE status = 'submitted'";
constexpr std::string_view kListReports =
    "SELECT * FROM leads_reports ORDER BY reported_at DESC, id DESC";
constexpr std::string_view kGetReport = "SELECT * FROM leads_reports WHERE id = $1";
// Empty or absent notes keep the stored ones.
constexpr std::string_view kMarkSubmitted =
    "UPDATE leads_reports SET status = 'submitted', "
    "notes = CASE WHEN $2::text IS NULL OR $2::text = '' THEN notes ELSE $2::text END "
    "WHERE id = $1 RETURNING id";

// Missing, empty and malformed text all come back as nullopt without a throw. The JSON text `null`
// or a bare number does parse, which is why the callers still test is_array.
std::optional<Json> parse(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  Json v = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// An element of a stored list as an id: an integer as is, a number with a
// fraction cut toward zero, a text of decimal digits as its number.
std::optional<long long> as_id(const Json& e) {
  if (e.is_number_integer()) {
    // The parser holds non-negative integers as unsigned, and one above the signed maximum would
    // turn negative in the conversion below.
    if (e.is_number_unsigned() &&
        e.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return e.get<long long>();
  }
  if (e.is_number_float()) {
    const double d = std::trunc(e.get<double>());
    // Casting a double outside the range of long long is undefined; 9.0e18 lies just under 2^63.
    // So 12.9 gives 12 and 1e19 gives no id.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (e.is_string()) {
    const std::string& s = e.get_ref<const std::string&>();
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // A lone sign is no number, and 18 digits always fit a long long, so stoll below can't throw.
    // "+15" gives 15.
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

db::LeadsReport reread(db::Session& s, long long id) {
  return db::read_row<db::LeadsReport>(s.exec(kGetReport, id).at(0));
}

}  // namespace

std::string ids_text(const std::vector<long long>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Elements are counted without being converted: [12, "x"] counts 2 here, while
// get_reported_transaction_ids takes only 12 from it.
std::size_t stored_id_count(const std::optional<std::string>& stored) {
  auto v = parse(stored);
  return v && v->is_array() ? v->size() : 0;
}

std::set<long long> get_reported_transaction_ids(db::Session* db) {
  return db::with_session(db, [](db::Session& s) {
    std::set<long long> out;
    for (auto row : s.exec(kSubmittedIds)) {
      auto v = parse(row[0].opt_str());
      // Only a list counts; no writer stores anything else.
      if (!v || !v->is_array()) continue;
      for (const auto& e : *v) {
        auto id = as_id(e);
        // Ends this row only: [12, "x", 15] adds 12, and the loop goes on with the next report.
        if (!id) break;
        out.insert(*id);
      }
    }
    return out;
  });
}

db::LeadsReport create_report(const std::optional<std::string>& filename,
                              const std::vector<long long>& transaction_ids,
                              db::LeadsReportStatus status, const std::optional<std::string>& notes,
                              db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    db::LeadsReport row = db::insert(s, db::LeadsReport{.filename = filename,
                                                        .transaction_ids = ids_text(transaction_ids),
                                                        .status = status,
                                                        .notes = notes});
    auto out = reread(s, row.id);
    s.commit();
    return out;
  });
}

std::vector<db::LeadsReport> list_reports(db::Session* db) {
  return db::with_session(db, [](db::Session& s) {
    return db::read_rows<db::LeadsReport>(s.exec(kListReports));
  });
}

std::optional<db::LeadsReport> get_report(long long report_id, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<db::LeadsReport> {
    auto r = s.exec(kGetReport, report_id);
    if (r.empty()) return std::nullopt;
    return db::read_row<db::LeadsReport>(r[0]);
  });
}

std::optional<db::LeadsReport> mark_submitted(long long report_id, const std::optional<std::string>& notes,
                                              db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<db::LeadsReport> {
    auto r = s.exec(kMarkSubmitted, report_id, notes);
    // RETURNING gives a row only when the update matched one. A report already submitted matches
    // too, so a repeat call can still replace its notes.
    if (r.empty()) return std::nullopt;
    auto out = reread(s, report_id);
    s.commit();
    return out;
  });
}

}  // namespace corvance::leads_repo
