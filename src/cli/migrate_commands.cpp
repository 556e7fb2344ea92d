// halvek migrate: a former system's CSV export brought in through the same
// importer as the web Migration page, with its automatic column mapping.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "cli/support.h"
#include "core/text.h"
#include "integrations/migration/importer.h"

namespace corvance::cli {
namespace {

// Caps the problem rows print_report lists; the rest are only counted, so a badly formed export
// does not flood the terminal.
constexpr std::size_t kProblemLines = 20;

// Returns the file as one string. Binary mode hands the importer the bytes as they stand in the
// file, line breaks included; a path that cannot be opened throws, which ends the command through
// main's error branch.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return content;
}

// A field with no header and one with an empty header both show as "(skip)".
std::string column_of(const importer::Json& mapping, const std::string& key) {
  auto header = importer::mapped_header(mapping, key);
  return header && !header->empty() ? *header : "(skip)";
}

// ENTITY and CSV_PATH, checked by the parser before the command runs.
std::pair<std::string*, std::string*> source_arguments(Form& f) {
  // Both references point into the form's own storage and are still empty here: the parser fills
  // them later. Handing back pointers lets the command's function copy them and read the values
  // when it runs.
  std::string& entity = f.text_argument("entity", "customers, items or loans");
  // text_argument returns the value, not the option, so the option is looked up by the same name
  // to attach its check.
  f.command()->get_option("entity")->check(CLI::IsMember({"customers", "items", "loans"}));
  std::string& path = f.text_argument("csv_path", "The CSV export to read");
  f.command()->get_option("csv_path")->check(CLI::ExistingFile);
  return {&entity, &path};
}

void print_report(const std::string& entity, const importer::ImportResult& r) {
  const auto n = [](long long v) { return std::to_string(v); };
  say(r.committed ? "\n✓ Imported — " + entity + ":" : "\nDry run — " + entity + ":");
  say("  Total rows:   " + n(r.total_rows));
  // A dry run has imported nothing, so its figure is worked out: 50 valid rows with 4 duplicates
  // show as 46.
  say(r.committed ? "  Imported: " + n(r.imported)
                  : "  Would import: " + n(r.valid_rows - r.duplicates));
  say("  Already here: " + n(r.duplicates));
  say("  Skipped:      " + n(r.skipped));
  if (r.flagged_count > 0)
    say("  Flagged to check (same name, can't confirm): " + n(r.flagged_count));
  if (entity == "loans")
    say("  Customers matched/created: " + n(r.customers_matched) + "/" + n(r.customers_created));
  if (!r.errors.empty()) {
    say("\n  " + n(r.error_count) + " row(s) with problems:");
    for (std::size_t i = 0; i < r.errors.size() && i < kProblemLines; ++i) {
      const auto& e = r.errors[i];
      say("    row " + e.at("row").dump() + ": " +
          text::join(e.at("messages").get<std::vector<std::string>>(), "; "));
    }
    // The lines really printed: the smaller of the list's size and the cap. With error_count 57
    // and 30 entries in the list, 20 are printed and the last line says 37 more.
    const long long shown = static_cast<long long>(std::min(r.errors.size(), kProblemLines));
    if (r.error_count > shown) say("    … and " + n(r.error_count - shown) + " more.");
  }
  if (!r.committed && r.valid_rows > 0)
    say("\n  Re-run with --commit to write " + n(r.valid_rows) + " row(s).");
}

}  // namespace

void add_migrate_group(CLI::App& app) {
  CLI::App* g = group(app, "migrate",
                      "Import a shop's existing data from a Bravo/PawnMaster CSV export.");

  command(g, "analyze", "Show a CSV's columns and the auto-suggested mapping to our fields.",
          [](Form& f) {
            auto [entity, path] = source_arguments(f);
            return [entity, path] {
              const importer::Json a = importer::analyze(*entity, read_whole(*path));
              const auto headers = a.at("headers").get<std::vector<std::string>>();
              say("\n" + a.at("row_count").dump() + " row(s), " + std::to_string(headers.size()) +
                  " column(s).");
              say("Columns: " + text::join(headers, ", "));
              say("");
              say("Suggested mapping (our field <- your column):");
              const importer::Json& mapping = a.at("suggested_mapping");
              for (const auto& field : a.at("fields")) {
                const std::string key = field.at("key").get<std::string>();
                say("  " + field.at("label").get<std::string>() +
                    (field.at("required").get<bool>() ? " * " : "   ") + " <- " +
                    column_of(mapping, key));
              }
              say("\n'*' = required. Run 'migrate import' to preview + commit.");
            };
          });

  command(g, "import",
          "Import a CSV using the auto-suggested column mapping.\n\n"
          "Defaults to a DRY RUN (validates + reports, writes nothing). Pass --commit to "
          "write the valid rows. Uses the auto-mapping; use the web UI to hand-tune it.",
          [](Form& f) {
            auto [entity, path] = source_arguments(f);
            bool& commit = f.flag("--commit", "Actually write the rows (default is a dry run).");
            return [entity, path, &commit] {
              // Read once, so the headers, the mapping and the import all rest on the same bytes
              // even if the file changes while the question waits for an answer.
              const std::string content = read_whole(*path);
              const auto headers =
                  importer::analyze(*entity, content).at("headers").get<std::vector<std::string>>();
              const importer::Json mapping = importer::suggest_mapping(*entity, headers);
              // Checked before the question and before process, so an unmapped required field
              // stops a dry run too.
              const auto missing = importer::unmapped_required(*entity, mapping);
              if (!missing.empty())
                refuse("✗ Could not auto-map required field(s): " + text::join(missing, ", ") +
                       ".\n  Rename the CSV header(s) or use the web Migration page to map by hand.");
              // A declined question throws Aborted, so process is not reached. A dry run asks
              // nothing.
              if (commit)
                confirm("Import " + *entity + " from " + *path + " into the LIVE database?");
              // The same call serves both modes with the same mapping; commit is the one argument
              // that differs.
              print_report(*entity, importer::process(*entity, content, mapping, commit));
            };
          });
}

}  // namespace corvance::cli
