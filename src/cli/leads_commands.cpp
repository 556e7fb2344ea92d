// halvek leads: the daily LEADS Online file and what is still unreported.
#include "cli/support.h"
#include "core/enum.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "integrations/leads/exporter.h"

namespace corvance::cli {
namespace {

// Only printed, as a reminder after an export.
constexpr const char* kLeadsSite = "https://www.leadsonline.com";

// Keeps three cases apart: no option gives no date, a readable one gives the date, and an
// unreadable one ends the command instead of falling back to the default.
std::optional<Date> date_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = read_date(*text);
  if (!d) refuse("Invalid date format. Use YYYY-MM-DD.");
  return d;
}

}  // namespace

// Adds the two reporting commands. Export has the exporter write one day's file and prints its
// path; preview lists unreported transactions on screen and writes no file itself. Both read
// --date through date_option but differ when it is left out.
void add_leads_group(CLI::App& app) {
  CLI::App* g = group(app, "leads", "LEADS Online compliance reporting.");

  command(g, "export", "Generate a LEADS Online CSV export for a given date.", [](Form& f) {
    auto& date = f.optional_text("--date", "Date to export (YYYY-MM-DD). Defaults to today.");
    return [&date] {
      // Without a date this is today by the shop's local clock, whereas preview applies no day
      // filter at all.
      const Date day = date_option(date).value_or(local_today());
      say("Generating LEADS report for " + to_iso(day) + "...");
      // The exporter keeps its folder 0700 and its files 0600: they hold
      // sellers' ID numbers.
      const std::string path = exporter::generate_daily_report(day);
      say("✓ Report generated: " + path);
      say(std::string("Upload this file to ") + kLeadsSite);
    };
  });

  command(g, "preview", "Preview what transactions would be included in today's LEADS report.",
          [](Form& f) {
            auto& date =
                f.optional_text("--date", "Date to preview (YYYY-MM-DD). Defaults to today.");
            return [&date] {
              // Without a date every unreported pawn and buy is listed; with
              // one, only those created (UTC) on that day.
              const std::optional<Date> day = date_option(date);
              std::vector<db::Transaction> rows;
              // Matching rows are moved out of the temporary list, which lives until the loop
              // ends. With a date given, a row lacking a creation time is dropped. The day is the
              // UTC one: a buy at 21:00 in a zone five hours behind is 02:00 UTC, so it is listed
              // under the next day.
              for (auto& t : exporter::get_unreported_transactions())
                if (!day || (t.created_at && utc_date(*t.created_at) == *day))
                  rows.push_back(std::move(t));
              if (rows.empty()) return say("No pawn or buy transactions found.");
              say("\n" + std::to_string(rows.size()) + " transaction(s) to report:");
              for (const auto& t : rows) {
                // Two lookups per row. A customer or item that can't be found prints as "?", so
                // the transaction still shows up in the list.
                auto c = customer_repo::get_customer_by_id(t.customer_id);
                auto it = item_repo::get_item_by_id(t.item_id);
                say("  [" + std::to_string(t.id) + "] " + date_of(t.created_at) + " | " +
                    std::string(to_string(t.type)) + " | " + (c ? c->last_name : "?") + ", " +
                    (c ? c->first_name : "?") + " | " + (it ? it->description : "?") + " | $" +
                    money(t.amount));
              }
            };
          });
}

}  // namespace corvance::cli
