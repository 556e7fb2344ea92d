#include "api/routers/migration.h"

#include <string>

#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "integrations/migration/importer.h"

namespace corvance::api::routers::migration {

namespace {

void check_entity(const std::string& entity) {
  if (!importer::entity_fields(entity)) throw HttpError(400, "Unknown import type: " + entity);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The upload's bytes once its name, emptiness and size have passed.
const std::string& read_csv(const FormPart& file) {
  std::string name = file.filename.value_or("");
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!ends_with(name, ".csv") && !ends_with(name, ".txt")) throw HttpError(400, "Please upload a .csv file.");
  if (file.data.empty()) throw HttpError(400, "The file is empty.");
  if (file.data.size() > MAX_CSV_BYTES)
    throw HttpError(400, "File too large (max " + std::to_string(MAX_CSV_BYTES / 1048576) + " MB).");
  return file.data;
}

// The form's file part: a part sent as a plain text field (no file name,
// no content type) is no file.
const FormPart* file_part(const std::vector<FormPart>& parts, Input& in) {
  const FormPart* file = find_part(parts, "file");
  if (!file || (!file->filename && !file->content_type)) {
    in.missing(Input::loc("body", "file"), nullptr);
    return nullptr;
  }
  return file;
}

std::string required_text(const std::vector<FormPart>& parts, Input& in, std::string_view name) {
  auto v = form_text(parts, name);
  if (!v) in.missing(Input::loc("body", name), nullptr);
  return v.value_or("");
}

Response get_fields(Request& req) {
  auth::require_admin(req);
  const std::string entity = req.path_param("entity");
  check_entity(entity);
  return json_response(Json{{"entity", entity}, {"fields", importer::field_specs(entity)}});
}

Response analyze(Request& req) {
  auth::require_admin(req);
  Input in(req);
  const std::vector<FormPart> parts = parse_form(req);
  const std::string entity = required_text(parts, in, "entity");
  const FormPart* file = file_part(parts, in);
  in.finish();
  check_entity(entity);
  const std::string& content = read_csv(*file);
  try {
    return json_response(importer::analyze(entity, content));
  } catch (const importer::ValueError& e) {
    throw HttpError(400, e.what());
  }
}

Response run_import(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  const std::vector<FormPart> parts = parse_form(req);
  const std::string entity = required_text(parts, in, "entity");
  const std::string mapping_text = required_text(parts, in, "mapping");
  bool commit = false;
  if (auto raw = form_text(parts, "commit"))
    commit = to_boolean(Json(*raw), Input::loc("body", "commit"), in.problems()).value_or(false);
  const FormPart* file = file_part(parts, in);
  in.finish();

  check_entity(entity);
  Json mapping;
  try {
    mapping = api::parse_json(mapping_text);
  } catch (const std::exception&) {
    mapping = nullptr;
  }
  if (!mapping.is_object()) throw HttpError(400, "Invalid mapping (expected a JSON object).");
  const auto missing = importer::unmapped_required(entity, mapping);
  if (!missing.empty())
    throw HttpError(400, "Map the required column(s) first: " + text::join(missing, ", ") + ".");
  const std::string& content = read_csv(*file);

  importer::ImportResult result;
  try {
    result = importer::process(entity, content, mapping, commit, me.id);
  } catch (const importer::ValueError& e) {
    throw HttpError(400, e.what());
  }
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
  return json_response(result.to_dict());
}

}  // namespace

Router router() {
  Router r;
  // Our target fields for an entity (for building the mapping UI).
  r.get("/fields/{entity}", get_fields);
  // Inspect the CSV: headers, row count, sample rows, and a suggested mapping.
  r.post("/analyze", analyze, {.form = {text_part_doc("entity", true), file_part_doc("file", true)}});
  // Dry-run (commit=false) or commit (commit=true) the import under `mapping`.
  r.post("/import", run_import,
         {.form = {text_part_doc("entity", true), text_part_doc("mapping", true),
                   text_part_doc("commit"), file_part_doc("file", true)}});
  return r;
}

}  // namespace corvance::api::routers::migration
