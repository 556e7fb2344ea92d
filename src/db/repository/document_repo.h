#pragma once
// Customers' scanned ID documents, kept inside the shop database so every
// backup carries them. Image bytes are encrypted at rest whenever a document
// key is configured; each row's `encrypted` flag (never the bytes) says which
// form it holds. `plaintext` is the one way back to servable bytes.
//
// Listing and metadata reads never load image bytes. The writers
// (add_document, purge_expired, encrypt_existing) commit the session they
// work in, a given one too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/schema.h"

namespace corvance::document_repo {

// Largest file the upload route accepts: 10 MB.
inline constexpr std::size_t MAX_DOC_BYTES = 10 * 1024 * 1024;
inline constexpr std::array<std::string_view, 5> ALLOWED_CONTENT_TYPES = {
    "application/pdf", "image/jpeg", "image/heic", "image/webp", "image/png"};
bool is_allowed_content_type(std::string_view content_type);

struct NewDocument {
  long long customer_id = 0;
  std::string image_data;  // the plain file content
  std::string content_type;
  std::optional<std::string> doc_type = "id";  // none or empty stores "id"
  std::optional<std::string> filename;
  std::optional<long long> employee_id;
  std::optional<long long> transaction_id;
  std::optional<std::string> notes;
};

// What purge_expired reports for each wiped row (values before the wipe).
struct PurgeRecord {
  long long id = 0;
  long long customer_id = 0;
  std::optional<std::string> doc_type;
};

// Stores the document (encrypted when a key is configured), commits, and
// returns the row as stored. Checks neither type nor size: the routes do.
db::CustomerDocument add_document(NewDocument doc, db::Session* db = nullptr);
// The customer's rows, newest capture first, purged ones included; their
// `image_data` is left empty (never read from the database).
std::vector<db::CustomerDocument> list_documents(long long customer_id, db::Session* db = nullptr);
// One complete row with its stored bytes.
std::optional<db::CustomerDocument> get_document(long long doc_id, db::Session* db = nullptr);
// Any document row at all, purged or not.
bool customer_has_document(long long customer_id, db::Session* db = nullptr);
// An un-purged front or back scan of an ID is on file.
bool customer_has_id_image(long long customer_id, db::Session* db = nullptr);

// Lower-cased, contains "front" or "back", or is "id", "id_front" or
// "customerid". Nothing is trimmed.
bool is_id_image_type(const std::optional<std::string>& doc_type);

// What the image route answers for an image sealed under another at-rest
// key (a second install on the same database, a database restored onto
// another computer): the bytes are whole, this computer can't open them.
inline constexpr const char* kOtherKeyMessage =
    "This ID image was stored with another at-rest key and can't be opened on this computer.";

// Servable bytes of a row: none for no row or a purged one; decrypted when
// stored encrypted (doc_crypto's errors pass through); else as stored.
std::optional<std::string> plaintext(const db::CustomerDocument* doc);
inline std::optional<std::string> plaintext(const std::optional<db::CustomerDocument>& doc) {
  return plaintext(doc ? &*doc : nullptr);
}

// What a download needs before the bytes, read without them.
struct DocumentFile {
  long long id = 0;
  long long customer_id = 0;
  std::string content_type;
  std::optional<std::string> filename;
  bool encrypted = false;
  bool purged = false;
  std::int64_t length = 0;  // the bytes as stored (sealed ones included)
};
std::optional<DocumentFile> document_file(long long doc_id, db::Session* db = nullptr);
// Up to `count` of the stored bytes from `offset` (from 0), one statement
// of their own; none when the row is gone or no longer as `file` found it
// (sealed since, purged, another length).
std::optional<std::string> document_piece(const DocumentFile& file, std::int64_t offset, std::int64_t count,
                                          db::Session* db = nullptr);
// A sealed document's plain bytes: the sealed ones read `piece` bytes at a
// time into one buffer, then opened (doc_crypto's errors pass through);
// none when the row changed while it was read. Holds the sealed bytes and
// the plain ones at once, and a piece.
std::optional<std::string> open_sealed(const DocumentFile& file, std::int64_t piece, db::Session* db = nullptr);

// How many plain bytes the document holds: its stored length, less a
// sealed blob's nonce and tag; none for a sealed row too short to be one.
std::optional<std::int64_t> plain_length(const DocumentFile& file);
// The document's plain bytes read in order from its start, `piece` stored
// bytes at a time, each piece a statement of its own (no connection held
// between two; in `db` when given): each call puts the next plain bytes in
// `out` (empty at the end) and answers false once the row is no longer as
// `file` found it, or when a sealed one doesn't open under the key in
// force (told only as its last bytes are read). doc_crypto's errors pass
// through.
std::function<bool(std::string& out)> plain_reader(const DocumentFile& file, std::int64_t piece,
                                                   db::Session* db = nullptr);

// Captures strictly before this instant have outlived the window.
Timestamp purge_cutoff(long long retention_days);
// Rows the purge would wipe now; 0 when the window is off (none, 0, < 0).
long long count_purgeable(std::optional<long long> retention_days, db::Session* db = nullptr);
// Wipes the bytes of every un-purged row captured before the cutoff,
// keeping the rows, in one commit.
std::vector<PurgeRecord> purge_expired(std::optional<long long> retention_days,
                                       db::Session* db = nullptr);
// Encrypts the rows still held in plain (non-empty, un-purged); 0 without a
// key. One commit; rows are read in small batches.
int encrypt_existing(db::Session* db = nullptr);

}  // namespace corvance::document_repo
