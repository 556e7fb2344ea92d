/*
 * Turns uploaded CSV exports into importer calls and the importer's results into JSON answers,
 * with an admin check first in each handler. The two upload handlers gather the form's problems in
 * one Input and settle them at in.finish(); then the entity, and for an import the mapping, is
 * checked before the file. The file travels as a view into the form, not as a copy, so the form
 * must outlive the importer call. Room for what the importer builds is reserved through hold_more,
 * and an importer::ValueError leaves as a DomainError with the same text.
 */
#include "api/routers/migration.h"

#include <string>

#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/request_budget.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "integrations/migration/importer.h"

namespace corvance::api::routers::migration {

namespace {

// The most an import's body takes: its file at the most read_csv takes, and
// the form's fields. Held three times over and, for a file that is no valid
// UTF-8, beside a repaired copy up to three times its size, an import may
// need more than a person's part of the bodies budget: an admin's, it takes
// the room of its own, one at a time.
constexpr std::uint64_t kImportBodyBytes = MAX_CSV_BYTES + kFormFieldsBytes;

// ---- answers

struct FieldSpecOut {
  static constexpr std::string_view model_name = "ImportField";
  std::string key{}, label{};
  bool required = false;
  static constexpr auto fields() {
    return std::tuple{
        field("key", &FieldSpecOut::key), field("label", &FieldSpecOut::label),
        field("required", &FieldSpecOut::required, {.description = "must be mapped to a column"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct FieldsOut {
  static constexpr std::string_view model_name = "ImportFields";
  std::string entity{};
  // Not called fields, because a class cannot hold a data member and a function of one name; the
  // key in the answer is still "fields".
  std::vector<FieldSpecOut> fields_of{};
  static constexpr auto fields() {
    return std::tuple{
        field("entity", &FieldsOut::entity),
        field("fields", &FieldsOut::fields_of, {.description = "in the import's field order"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct AnalysisOut {
  static constexpr std::string_view model_name = "ImportAnalysis";
  std::string entity{};
  std::vector<std::string> headers{};
  long long row_count = 0;
  std::vector<FieldSpecOut> fields_of{};
  Json suggested_mapping = Json::object();
  std::vector<Json> sample_rows{};
  static constexpr auto fields() {
    using M = AnalysisOut;
    return std::tuple{
        field("entity", &M::entity),
        field("headers", &M::headers, {.description = "the CSV's columns, in file order"}),
        field("row_count", &M::row_count),
        field("fields", &M::fields_of),
        field("suggested_mapping", &M::suggested_mapping,
              {.description = "each field's key: the column chosen for it, or null"}),
        field("sample_rows", &M::sample_rows,
              {.description = "the first rows (at most five), each by column name"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The counts stand beside lists that are cut, so a count can exceed the length of its list: with
// 350 errors, error_count may say 350 while errors holds 200. The limits in the descriptions are
// plain text, and the cuts themselves use the importer's constants in import_answer, so the two
// have to be changed together.
struct ImportResultOut {
  static constexpr std::string_view model_name = "ImportResult";
  std::string entity{};
  bool committed = false;
  long long total_rows = 0, valid_rows = 0, imported = 0, skipped = 0, customers_created = 0,
            customers_matched = 0, duplicates = 0, customers_updated = 0;
  std::vector<Json> duplicate_rows{}, flagged{};
  long long error_count = 0;
  std::vector<Json> errors{}, preview{};
  static constexpr auto fields() {
    using M = ImportResultOut;
    return std::tuple{
        field("entity", &M::entity),
        field("committed", &M::committed, {.description = "false for a dry run"}),
        field("total_rows", &M::total_rows),
        field("valid_rows", &M::valid_rows),
        field("imported", &M::imported),
        field("skipped", &M::skipped),
        field("customers_created", &M::customers_created),
        field("customers_matched", &M::customers_matched),
        field("duplicates", &M::duplicates),
        field("customers_updated", &M::customers_updated),
        field("duplicate_rows", &M::duplicate_rows,
              {.description = "the first 500: row and reason"}),
        field("flagged", &M::flagged, {.description = "the first 500"}),
        field("error_count", &M::error_count),
        field("errors", &M::errors, {.description = "the first 200: row and messages"}),
        field("preview", &M::preview, {.description = "each row read, with its status"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Copies the leading n entries. The min keeps the end iterator inside v: 3 entries with n = 200
// give those 3, and an empty v gives an empty list.
std::vector<Json> first(const std::vector<Json>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// Precondition: entity has passed check_entity. The lookup's result is dereferenced here without a
// test, so an unknown entity must be turned away earlier, as get_fields and analyze do.
std::vector<FieldSpecOut> field_specs(const std::string& entity) {
  std::vector<FieldSpecOut> out;
  for (const auto& f : *importer::entity_fields(entity))
    out.push_back({.key = f.key, .label = f.label, .required = f.required});
  return out;
}

void check_entity(const std::string& entity) {
  if (!importer::entity_fields(entity)) throw DomainError("Unknown import type: " + entity);
}

// The length test has to come first: the sizes are unsigned, so for an s shorter than tail the
// subtraction would wrap to a huge position. For "export.csv" and ".csv" the compare starts at 10
// - 4 = 6.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The upload's bytes once its name, emptiness and size have passed.
std::string_view read_csv(Form& form, const FormPart& file) {
  // file_part accepts a part that has a content type but no file name; its name becomes empty here
  // and fails the ending test below.
  std::string name = file.filename.value_or("");
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!ends_with(name, ".csv") && !ends_with(name, ".txt"))
    throw DomainError("Please upload a .csv file.");
  // The size is known from the part, so an empty or over-size file is refused before its bytes are
  // fetched. The message divides 26214400 by 1048576 and says 25 MB.
  if (file.size == 0) throw DomainError("The file is empty.");
  if (file.size > MAX_CSV_BYTES)
    throw DomainError("File too large (max " + std::to_string(MAX_CSV_BYTES / 1048576) + " MB).");
  return form.bytes(file);
}

// The form's file part: a part sent as a plain text field (no file name,
// no content type) is no file.
const FormPart* file_part(const Form& form, Input& in) {
  const FormPart* file = form.find("file");
  if (!file || (!file->filename && !file->content_type)) {
    // Recorded, not thrown, so in.finish() can report it along with the other fields' problems.
    // The null returned next must not be dereferenced, which is why the handlers use *file after
    // finish() and not before.
    in.missing(Input::loc("body", "file"), nullptr);
    return nullptr;
  }
  return file;
}

// For a missing field this records the problem and returns an empty string, which has no meaning
// of its own; callers run in.finish() before they use the value.
std::string required_text(Form& form, Input& in, std::string_view name) {
  auto v = form.text(name);
  if (!v) in.missing(Input::loc("body", name), nullptr);
  return v.value_or("");
}

Response get_fields(Request& req) {
  auth::require_admin(req);
  const std::string entity = req.path_param("entity");
  check_entity(entity);
  return json_response(to_json(FieldsOut{.entity = entity, .fields_of = field_specs(entity)}));
}

Response analyze(Request& req) {
  auth::require_admin(req);
  Input in(req);
  Form form(req);
  const std::string entity = required_text(form, in, "entity");
  const FormPart* file = file_part(form, in);
  in.finish();
  check_entity(entity);
  const std::string_view content = read_csv(form, *file);
  Json a;
  try {
    // The table reads the body itself; what it builds beside it is reserved
    // before it is built.
    a = importer::analyze(entity, content, [&req](std::uint64_t bytes) { hold_more(req, bytes); });
  } catch (const importer::ValueError& e) {
    throw DomainError(e.what());
  }
  // at() throws when a key is absent, so importer::analyze has to supply the four read here. The
  // sample rows are moved out of a to spare a copy; nothing reads them from a afterwards.
  return json_response(
      to_json(AnalysisOut{.entity = entity,
                          .headers = a.at("headers").get<std::vector<std::string>>(),
                          .row_count = a.at("row_count").get<long long>(),
                          .fields_of = field_specs(entity),
                          .suggested_mapping = a.at("suggested_mapping"),
                          .sample_rows = std::move(a.at("sample_rows").get_ref<Json::array_t&>())}));
}

Response run_import(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  Form form(req);
  const std::string entity = required_text(form, in, "entity");
  const std::string mapping_text = required_text(form, in, "mapping");
  // An absent field means a dry run. A value that is no boolean lands in in.problems() and is
  // settled at in.finish(), so it cannot start a commit by accident.
  bool commit = false;
  if (auto raw = form.text("commit"))
    commit = to_boolean(Json(*raw), Input::loc("body", "commit"), in.problems()).value_or(false);
  const FormPart* file = file_part(form, in);
  in.finish();

  check_entity(entity);
  Json mapping;
  try {
    mapping = api::parse_json(mapping_text);
  } catch (const std::exception&) {
    // A text that fails to parse becomes null, so broken JSON, a list such as [] and a bare number
    // get one and the same answer from the is_object test.
    mapping = nullptr;
  }
  if (!mapping.is_object()) throw DomainError("Invalid mapping (expected a JSON object).");
  // Needs mapping to be an object, hence its place after that test. It also comes before the file
  // is looked at, so an incomplete mapping is refused without reading any rows.
  const auto missing = importer::unmapped_required(entity, mapping);
  if (!missing.empty())
    throw DomainError("Map the required column(s) first: " + text::join(missing, ", ") + ".");
  const std::string_view content = read_csv(form, *file);
  // Reserved before process starts, from the importer's own figure for this content; the callback
  // passed to process then adds to it while rows are read.
  hold_more(req, importer::read_csv_bytes(content));

  importer::ImportResult result;
  try {
    // Each row's share of what the run builds is reserved as it is read.
    result = importer::process(entity, content, mapping, commit, me.id, nullptr,
                               [&req](std::uint64_t bytes) { hold_more(req, bytes); });
  } catch (const importer::ValueError& e) {
    throw DomainError(e.what());
  }
  // Reached after process has returned, so a run that threw leaves no record, and neither does a
  // dry run. With 120 imported, 3 skipped and entity "items" the detail reads "Imported 120 items
  // (3 skipped) from CSV."
  if (commit) {
    // In a transaction of its own, after the import's commit: a failed audit
    // write never undoes the import.
    audit_repo::record({
        .action = "migration.import",
        .employee_id = me.id,
        .entity_type = entity,
        .entity_id = std::nullopt,
        .detail = "Imported " + std::to_string(result.imported) + " " + entity + " (" +
                  std::to_string(result.skipped) + " skipped) from CSV.",
        .ip_address = auth::client_ip(req),
    });
  }
  return json_response(import_answer(result));
}

}  // namespace

// Outside the unnamed namespace because the header declares it. Three lists are cut by first();
// preview is passed on whole, and error_count is the importer's figure, not the length of the cut
// list.
Json import_answer(const importer::ImportResult& r) {
  return to_json(ImportResultOut{.entity = r.entity,
                                 .committed = r.committed,
                                 .total_rows = r.total_rows,
                                 .valid_rows = r.valid_rows,
                                 .imported = r.imported,
                                 .skipped = r.skipped,
                                 .customers_created = r.customers_created,
                                 .customers_matched = r.customers_matched,
                                 .duplicates = r.duplicates,
                                 .customers_updated = r.customers_updated,
                                 .duplicate_rows = first(r.duplicate_rows, importer::DUPLICATE_ROWS_KEPT),
                                 .flagged = first(r.flagged, importer::FLAGGED_KEPT),
                                 .error_count = r.error_count,
                                 .errors = first(r.errors, importer::ERRORS_KEPT),
                                 .preview = r.preview});
}

// Both upload routes share the body limit and take a room of their own. /analyze also sets its
// body cost to one times the body, while /import leaves that cost at its default.
Router router() {
  Router r;
  // Our target fields for an entity (for building the mapping UI).
  r.get("/fields/{entity}", get_fields, {.answer = answer<FieldsOut>()},
        "List the import fields of a record kind", {400, 403});
  // Inspect the CSV: headers, row count, sample rows, and a suggested mapping.
  // The file is read where it lies in the body; the rest is reserved as
  // it is built (analyze).
  r.post("/analyze", analyze,
         {.form = {text_part_doc("entity", true), file_part_doc("file", true)},
          .answer = answer<AnalysisOut>(),
          .max_body_bytes = kImportBodyBytes,
          .body_cost = BodyCost{.times = 1},
          .own_room = true}, "Read an import file and propose a column mapping", {403});
  // Dry-run (commit=false) or commit (commit=true) the import under `mapping`.
  r.post("/import", run_import,
         {.form = {text_part_doc("entity", true), text_part_doc("mapping", true),
                   text_part_doc("commit"), file_part_doc("file", true)},
          .answer = answer<ImportResultOut>(),
          .max_body_bytes = kImportBodyBytes,
          .own_room = true},
          "Import customers, items or loans (dry run or commit)", {403});
  return r;
}

}  // namespace corvance::api::routers::migration
