/*
 * Takes in, lists, serves, seals and purges customers' ID document images over HTTP. A handler
 * checks the employee or admin first, reads its path and form values through Input where it has
 * any, and goes on only after finish(). Rows then come from document_repo or find_customer, and
 * the Out structs turn them into JSON. Every handler except the listing and the security status
 * writes an audit record after its main work has succeeded, so a request refused by an exception
 * leaves none. The two that may seal images call key_escrow first.
 */
#include "api/routers/documents.h"

#include <algorithm>
#include <cstdio>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/request_budget.h"
#include "api/stored_file.h"
#include "api/validation.h"
#include "core/doc_crypto.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "db/repository/document_repo.h"
#include "db/repository/settings_repo.h"
#include "db/schema.h"
#include "integrations/security/key_escrow.h"

namespace corvance::api::routers::documents {

namespace {

// Beside a sealed image and its opened copy: the piece being read (its
// result and libpq's buffer hold it as hex text) and the decoder's own.
constexpr std::uint64_t kSealedReadSlack = 2u << 20;

constexpr std::string_view kCustomerById = "SELECT * FROM customers WHERE id = $1";

// Reads the customer in a session of its own, which ends on return, so the caller holds a snapshot
// and not a locked row. An unknown id gives nullopt, which both callers turn into a NotFound.
std::optional<db::Customer> find_customer(long long id) {
  db::Session s;
  db::Result res = s.exec(kCustomerById, id);
  if (res.empty()) return std::nullopt;
  return db::read_row<db::Customer>(res[0]);
}

// Puts the space in whatever the parts hold: "Ann" with an empty last name gives "Ann " with a
// trailing space.
std::string full_name(const std::string& first, const std::string& last) {
  return first + " " + last;
}

using text::lower;

// ---- answers

// A stored ID document, without its image.
struct DocumentOut {
  static constexpr std::string_view model_name = "CustomerDocument";
  long long id = 0, customer_id = 0;
  std::optional<long long> transaction_id{}, employee_id{};
  std::optional<std::string> doc_type{};
  std::string content_type{};
  std::optional<std::string> filename{};
  std::optional<long long> byte_size{};
  std::optional<std::string> captured_at{};
  bool encrypted = false;
  std::optional<std::string> purged_at{}, notes{};
  static constexpr auto fields() {
    using M = DocumentOut;
    // Ties each JSON name to its member. A member added to the struct has to be listed here as
    // well, or code that walks fields() will not see it.
    return std::tuple{field("id", &M::id),
                      field("customer_id", &M::customer_id),
                      field("transaction_id", &M::transaction_id),
                      field("employee_id", &M::employee_id),
                      field("doc_type", &M::doc_type),
                      field("content_type", &M::content_type),
                      field("filename", &M::filename),
                      field("byte_size", &M::byte_size),
                      field("captured_at", &M::captured_at),
                      field("encrypted", &M::encrypted, {.description = "encrypted at rest"}),
                      field("purged_at", &M::purged_at,
                            {.description = "when the retention policy removed the image"}),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The customer's part of a dossier. log_dossier fills it with designated initialisers, which C++
// requires in declaration order, so reordering these members means reordering them there too.
struct DossierCustomerOut {
  static constexpr std::string_view model_name = "DossierCustomer";
  long long id = 0;
  std::string first_name{}, last_name{};
  std::optional<std::string> phone{}, email{}, address{}, city{}, state{}, zip_code{}, id_type{},
      id_number{}, date_of_birth{};
  static constexpr auto fields() {
    using M = DossierCustomerOut;
    return std::tuple{field("id", &M::id),
                      field("first_name", &M::first_name),
                      field("last_name", &M::last_name),
                      field("phone", &M::phone),
                      field("email", &M::email),
                      field("address", &M::address),
                      field("city", &M::city),
                      field("state", &M::state),
                      field("zip_code", &M::zip_code),
                      field("id_type", &M::id_type),
                      field("id_number", &M::id_number),
                      field("date_of_birth", &M::date_of_birth, {.description = "YYYY-MM-DD"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The answer of log_dossier. Its documents hold only the details of each row, not the image; a
// client fetches each image by its id through the image route, which audits that view separately.
struct DossierOut {
  static constexpr std::string_view model_name = "IdDossier";
  DossierCustomerOut customer{};
  std::vector<DocumentOut> documents{};
  std::string generated_by{};
  static constexpr auto fields() {
    using M = DossierOut;
    return std::tuple{
        field("customer", &M::customer), field("documents", &M::documents),
        field("generated_by", &M::generated_by, {.description = "the employee's name"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// What document_security reports. purgeable is counted with the very retention_days value shown
// beside it, so the two belong together.
struct SecurityOut {
  static constexpr std::string_view model_name = "DocumentSecurity";
  EncryptionStatusOut encryption{};
  long long retention_days = 0, purgeable = 0;
  static constexpr auto fields() {
    using M = SecurityOut;
    return std::tuple{
        field("encryption", &M::encryption),
        field("retention_days", &M::retention_days, {.description = "0: kept for ever"}),
        field("purgeable", &M::purgeable, {.description = "images past the retention window"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The count returned by one run of encrypt_existing, not the total of sealed images in the store.
struct EncryptedOut {
  static constexpr std::string_view model_name = "DocumentsEncrypted";
  long long encrypted = 0;
  static constexpr auto fields() {
    return std::tuple{field("encrypted", &EncryptedOut::encrypted)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The result of one purge run, with the window in days that the run used.
struct PurgedOut {
  static constexpr std::string_view model_name = "DocumentsPurged";
  long long purged = 0, retention_days = 0;
  static constexpr auto fields() {
    return std::tuple{field("purged", &PurgedOut::purged),
                      field("retention_days", &PurgedOut::retention_days)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Copies a row into its answer form. Both timestamps go through iso_or_null, and byte_size is
// widened to long long with null staying null. The initialisers must follow the member order of
// DocumentOut.
DocumentOut document_out(const db::CustomerDocument& d) {
  return {.id = d.id,
          .customer_id = d.customer_id,
          .transaction_id = d.transaction_id,
          .employee_id = d.employee_id,
          .doc_type = d.doc_type,
          .content_type = d.content_type,
          .filename = d.filename,
          .byte_size = d.byte_size ? std::optional<long long>(*d.byte_size) : std::nullopt,
          .captured_at = iso_or_null(d.captured_at),
          .encrypted = d.encrypted,
          .purged_at = iso_or_null(d.purged_at),
          .notes = d.notes};
}

// ---- routes

Response upload_document(Request& req) {
  // Comes before the form is read, so a caller who is not signed in is turned away first. The
  // employee is later stored on the document and named in the audit record.
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  Form form(req);
  const FormPart* file = form.find("file");
  // A part named "file" counts as a file only if it has a filename or a content type; a plain text
  // field of that name is reported as missing. The problem is only noted here. The code below
  // dereferences file unchecked, so it relies on finish() not returning once a problem is noted.
  if (!file || (!file->filename && !file->content_type)) in.missing(Input::loc("body", "file"), nullptr);
  std::optional<std::string> doc_type = form.text("doc_type");
  std::optional<std::string> notes = form.text("notes");
  std::optional<long long> transaction_id;
  // The form carries the id as text, so it is wrapped in Json for to_id. A bad value joins the
  // same problem list as a missing file, and both are reported together. An absent field leaves
  // the id null.
  if (auto raw = form.text("transaction_id"))
    transaction_id = to_id(Json(*raw), Input::loc("body", "transaction_id"), in.problems());
  in.finish();

  const auto customer = find_customer(customer_id);
  if (!customer) throw NotFound("Customer not found");

  // Lower case is used for both the check and the stored row, so "Image/JPEG" is kept as
  // "image/jpeg". A part without a content type is tested as an empty string and, if refused,
  // named "unknown" in the message.
  const std::string content_type = lower(file->content_type.value_or(""));
  if (!document_repo::is_allowed_content_type(content_type))
    throw DomainError(
        "Unsupported file type: " + (content_type.empty() ? "unknown" : content_type) +
        ". Use JPEG/PNG/WebP/PDF.");
  if (file->size == 0) throw DomainError("Empty file.");
  // A file of exactly MAX_DOC_BYTES is accepted. The route's body limit is larger by
  // kFormFieldsBytes, which lets a file slightly over the maximum reach this check and get its
  // message.
  if (file->size > document_repo::MAX_DOC_BYTES)
    throw DomainError("File too large (max " +
                      std::to_string(document_repo::MAX_DOC_BYTES / 1048576) + " MB).");

  // The default "id" is for the audit text only; the row stores doc_type as it was sent, null
  // included.
  const std::string shown_type = doc_type.value_or("id");
  // Read before take() hands the bytes over, so the audit text does not depend on what the part
  // holds afterwards.
  const std::size_t size = file->size;
  // Must stay ahead of add_document, since that call may seal the image.
  key_escrow::record_before_sealing();
  // Braced initialisers run in the order written, so filename is read after take() has handed over
  // the image bytes; take() must leave the part's other fields as they were.
  db::CustomerDocument stored = document_repo::add_document({
      .customer_id = customer_id,
      .image_data = form.take(*file),
      .content_type = content_type,
      .doc_type = doc_type,
      .filename = file->filename,
      .employee_id = me.id,
      .transaction_id = transaction_id,
      .notes = notes,
  });
  // Reached only once the row is stored, so a failed store leaves no capture record. The size is
  // in whole kilobytes, rounded down: 1,500 bytes is written as 1 KB and 900 bytes as 0 KB.
  audit_repo::record({
      .action = "document.capture",
      .employee_id = me.id,
      .entity_type = "customer",
      .entity_id = customer_id,
      .detail = "Captured ID document (" + shown_type + ", " + std::to_string(size / 1024) +
                " KB) for " + full_name(customer->first_name, customer->last_name),
      .ip_address = auth::client_ip(req),
  });
  return json_response(to_json(document_out(stored)));
}

// Does not look the customer up, so an id without documents is not told apart from an unknown
// customer here. Starting from Json::array() makes an empty list come out as [] and not null.
Response list_customer_documents(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  in.finish();
  Json out = Json::array();
  for (const auto& d : document_repo::list_documents(customer_id))
    out.push_back(to_json(document_out(d)));
  return json_response(out);
}

// Loads the row's details first, then takes one of two paths: a sealed image is opened whole in
// memory, a plain one is streamed in pieces. Both leave their answer in res, and the audit record
// and the file name are added once for both.
Response get_document_image(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long doc_id = in.path_int("doc_id");
  in.finish();

  auto doc = document_repo::document_file(doc_id);
  if (!doc) throw NotFound("Document not found");
  // Tested before the length, so that a purged image is explained by the retention policy and not
  // by the vaguer message below.
  if (doc->purged) throw HttpError(410, "This ID image was purged under the retention policy.");
  // Restored or imported rows may hold no bytes though never purged.
  if (doc->length == 0) throw HttpError(410, "Image no longer available.");

  Response res;
  // With 3 MB stored, the reservation is 2 x 3 + 2 = 8 MB. The length is cast before it is
  // doubled, so the sum is done in 64 bits.
  if (doc->encrypted) {
    // A sealed image can be opened only whole (its tag is at the end), so
    // its answer is held whole: the sealed bytes and the plain ones at once
    // while it is opened, and a piece being read, reserved before any of it
    // is taken.
    hold_more(req, 2 * static_cast<std::uint64_t>(doc->length) + kSealedReadSlack);
    std::optional<std::string> bytes;
    try {
      // Ends in one of three ways: the plain bytes, no value because the row changed since it was
      // looked up, or an exception. Failed authentication is answered with 409, as the image
      // belongs to another key, and other crypto errors with 500.
      bytes = document_repo::open_sealed(*doc, stored_file::kPieceBytes);
    } catch (const doc_crypto::DocCryptoError& e) {
      throw HttpError(500, e.what());
    } catch (const doc_crypto::AuthenticationError&) {
      // The key's check value names it for whoever mends this; never the key.
      log_line("documents", "ID image #" + std::to_string(doc_id) +
                                " does not open with this computer's at-rest key (check value " +
                                doc_crypto::check_value().value_or("none") + "): it was stored with another key");
      // The client gets a fixed message; the document number and the key's check value go to the
      // log only.
      throw HttpError(409, document_repo::kOtherKeyMessage);
    }
    // Sealed or purged meanwhile: what it holds now is read afresh by the
    // next request.
    if (!bytes) throw HttpError(409, "The ID image changed while it was read. Try again.");
    // The earlier length check saw the stored bytes. A sealed row can be non-empty and still open
    // to nothing, so the opened bytes are checked again.
    if (bytes->empty()) throw HttpError(410, "Image no longer available.");
    res.status = 200;
    // Moved and not copied, because the reservation above allows for two copies of the image, not
    // three.
    res.body = std::move(*bytes);
    res.headers.set("Content-Type", doc->content_type);
  } else {
    // Plain bytes go out a piece at a time, each read on its own; a row
    // sealed or purged meanwhile cuts the answer.
    res = stored_file::pieces(
        doc->length, "",
        [file = *doc](std::int64_t offset, std::int64_t count) {
          // Works on its own copy of the row's details, since pieces may be asked for after this
          // handler has returned and doc is gone.
          return document_repo::document_piece(file, offset, count);
        },
        doc->content_type);
  }

  // For a plain image this is written before the pieces have gone out, so it records that the
  // image was granted, not that every byte arrived. Requests refused above never get here.
  audit_repo::record({
      .action = "document.view",
      .employee_id = me.id,
      .entity_type = "customer",
      .entity_id = doc->customer_id,
      .detail = "Viewed ID document #" + std::to_string(doc_id),
      .ip_address = auth::client_ip(req),
  });
  // Without a stored filename, document 42 is offered as "id_42", with no extension. The "inline"
  // value lets a browser show the file instead of saving it.
  res.headers.set("Content-Disposition",
                  content_disposition("inline", doc->filename.value_or("id_" + std::to_string(doc_id))));
  return res;
}

// Both records that a dossier was made and returns its data. The audit record is written before
// the answer is built, so if that write throws, no dossier goes out.
Response log_dossier(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  in.finish();

  const auto c = find_customer(customer_id);
  if (!c) throw NotFound("Customer not found");
  // Read once and used for both the audited count and the answer, so the two agree. The count is
  // of listed rows; purged_at is not looked at here, although the audit text says "image(s)".
  const auto docs = document_repo::list_documents(customer_id);
  audit_repo::record({
      .action = "document.dossier",
      .employee_id = me.id,
      .entity_type = "customer",
      .entity_id = customer_id,
      .detail = "Generated law-enforcement ID dossier for " + full_name(c->first_name, c->last_name) +
                " (" + std::to_string(docs.size()) + " image(s))",
      .ip_address = auth::client_ip(req),
  });

  DossierOut out;
  // Optional details the customer lacks stay null. id_type and date_of_birth are tested before
  // they are converted to text, as dereferencing an empty optional is undefined.
  out.customer = {
      .id = c->id,
      .first_name = c->first_name,
      .last_name = c->last_name,
      .phone = c->phone,
      .email = c->email,
      .address = c->address,
      .city = c->city,
      .state = c->state,
      .zip_code = c->zip_code,
      .id_type = c->id_type ? std::optional<std::string>(to_string(*c->id_type)) : std::nullopt,
      .id_number = c->id_number,
      .date_of_birth = c->date_of_birth
                           ? std::optional<std::string>(to_iso(utc_date(*c->date_of_birth)))
                           : std::nullopt};
  for (const auto& d : docs) out.documents.push_back(document_out(d));
  out.generated_by = full_name(me.first_name, me.last_name);
  return json_response(to_json(out));
}

// Changes nothing. A retention of 0 days is still passed to count_purgeable, whereas purge_expired
// refuses it, so the count must cope with a window of zero.
Response document_security(Request& req) {
  auth::require_admin(req);
  const long long days = settings_repo::id_retention_days();
  const doc_crypto::Status st = doc_crypto::status();
  const long long purgeable = document_repo::count_purgeable(days);
  return json_response(
      to_json(SecurityOut{.encryption = {.enabled = st.enabled, .source = st.source},
                          .retention_days = days,
                          .purgeable = purgeable}));
}

// Seals the images stored before encryption was on. A run that finds nothing to seal is audited
// too, with a count of 0.
Response encrypt_existing(Request& req) {
  const db::Employee me = auth::require_admin(req);
  // Refuses before the escrow record or any image is touched, so a request made with encryption
  // off changes nothing.
  if (!doc_crypto::is_enabled())
    throw DomainError(std::string(settings_repo::kNoEncryptionMessage));
  // Same order as in upload_document: the key is recorded before the first image is sealed with
  // it.
  key_escrow::record_before_sealing();
  const int count = document_repo::encrypt_existing();
  // The run covers many customers' images, so the entity is "system" with no id.
  audit_repo::record({
      .action = "document.encrypt_backfill",
      .employee_id = me.id,
      .entity_type = "system",
      .entity_id = std::nullopt,
      .detail = "Encrypted " + std::to_string(count) + " existing ID image(s) at rest",
      .ip_address = auth::client_ip(req),
  });
  return json_response(to_json(EncryptedOut{.encrypted = count}));
}

Response purge_expired(Request& req) {
  const db::Employee me = auth::require_admin(req);
  const long long days = settings_repo::id_retention_days();
  // Zero means images are kept for ever, so it must not reach the purge as a window of zero days.
  // Negative values are refused in the same way.
  if (days <= 0)
    throw DomainError(
        "No retention window set \xE2\x80\x94 configure 'ID image retention (days)' in "
        "Settings first.");
  // The purge, the audit text and the answer all use the one value read above, so they agree even
  // if the setting is changed during the run.
  const auto purged = document_repo::purge_expired(days);
  audit_repo::record({
      .action = "document.purge",
      .employee_id = me.id,
      .entity_type = "system",
      .entity_id = std::nullopt,
      .detail = "Purged " + std::to_string(purged.size()) + " ID image(s) older than " +
                std::to_string(days) + " days",
      .ip_address = auth::client_ip(req),
  });
  return json_response(
      to_json(PurgedOut{.purged = static_cast<long long>(purged.size()), .retention_days = days}));
}

}  // namespace

// Pairs each method and path with its handler and its described answer. The name in braces must
// match the one the handler gives to path_int. The trailing status lists repeat what handlers can
// answer, such as 409 and 410 for the image, so a new error status in a handler belongs here too.
Router router() {
  return Router{
      {"POST",
       "/customers/{customer_id:int}/documents",
       upload_document,
       {.form = {file_part_doc("file", true), text_part_doc("doc_type"), text_part_doc("notes"),
                 text_part_doc("transaction_id")},
        .answer = answer<DocumentOut>(),
        // Copied out of the body, sealed into a copy of its own, and that
        // copied again by libpq to send it.
        .max_body_bytes = document_repo::MAX_DOC_BYTES + kFormFieldsBytes,
        .body_cost = BodyCost{.copies = 3, .copy_bytes = document_repo::MAX_DOC_BYTES}},
       "Store an ID document image for a customer"},
      {"GET",
       "/customers/{customer_id:int}/documents",
       list_customer_documents,
       {.answer = answer_list<DocumentOut>()}, "List a customer's ID documents, newest first"},
      // The file as captured: a JPEG, PNG, WebP or HEIC image, or a PDF.
      {"GET", "/documents/{doc_id:int}/image", get_document_image, {.answer = file_answer("*/*")},
       "Get an ID document's image", {409, 410}},
      {"POST",
       "/customers/{customer_id:int}/dossier",
       log_dossier,
       {.answer = answer<DossierOut>()}, "Record that a customer's dossier was viewed"},
      {"GET", "/documents/security", document_security, {.answer = answer<SecurityOut>()},
       "Show how ID images are protected", {403}},
      {"POST", "/documents/encrypt-existing", encrypt_existing, {.answer = answer<EncryptedOut>()},
       "Encrypt ID images stored before encryption was on", {403}},
      {"POST", "/documents/purge-expired", purge_expired, {.answer = answer<PurgedOut>()},
       "Delete ID images past their retention window", {403}},
  };
}

}  // namespace corvance::api::routers::documents
