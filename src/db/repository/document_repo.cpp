/*
 * Stores customers' document images, sealed when encryption is on, and serves, purges and
 * back-fills them. Small reads go through get_document() and plaintext(); for large ones
 * document_file() fetches the row's facts without its bytes, and document_piece() then reads
 * ranges, refusing once the row no longer matches those facts. open_sealed() and plain_reader()
 * are built on these pieces: the first gathers the whole sealed image, the second hands it out bit
 * by bit. Purging empties a row but keeps it, so queries that want held images test purged_at.
 */
#include "db/repository/document_repo.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/doc_crypto.h"

namespace corvance::document_repo {

namespace {

using db::CustomerDocument;
using db::Session;

// Every column but the bytes, which listings never read.
constexpr std::string_view kListDocuments =
    "SELECT id, customer_id, transaction_id, employee_id, doc_type, content_type, filename, "
    "byte_size, ''::bytea AS image_data, encrypted, captured_at, purged_at, notes "
    "FROM customer_documents WHERE customer_id = $1 ORDER BY captured_at DESC";

constexpr std::string_view kGetDocument = "SELECT * FROM customer_documents WHERE id = $1";

// document_file() reads these columns by position, so a change of order here must be made there
// too. The length is that of the stored bytes, which for a sealed row is more than the image's
// own.
constexpr std::string_view kDocumentFile =
    "SELECT id, customer_id, content_type, filename, encrypted, purged_at IS NOT NULL, "
    "octet_length(image_data) FROM customer_documents WHERE id = $1";

// Stored bytes change only as a plain row is sealed (encrypted and longer)
// or purged (emptied and marked): the flag, the mark and the length tell
// that the row is as the download found it.
constexpr std::string_view kDocumentPiece =
    "SELECT substring(image_data from $2::int for $3::int) FROM customer_documents "
    "WHERE id = $1 AND encrypted = $4::boolean AND purged_at IS NULL AND octet_length(image_data) = $5::int";

// Counts purged rows as well: it tells whether a document was ever taken, while kHeldDocTypes asks
// only about images still held.
constexpr std::string_view kAnyDocument =
    "SELECT id FROM customer_documents WHERE customer_id = $1 LIMIT 1";

constexpr std::string_view kHeldDocTypes =
    "SELECT doc_type FROM customer_documents WHERE customer_id = $1 AND purged_at IS NULL";

constexpr std::string_view kCountPurgeable =
    "SELECT count(id) FROM customer_documents "
    "WHERE purged_at IS NULL AND captured_at < $1::timestamp";

// One statement: the bytes are wiped in the database and never travel here,
// however many large images have expired.
constexpr std::string_view kPurgeExpired =
    "UPDATE customer_documents SET image_data = ''::bytea, encrypted = false, purged_at = $2 "
    "WHERE purged_at IS NULL AND captured_at < $1::timestamp "
    "RETURNING id, customer_id, doc_type";

// Plain rows in id order, a batch at a time. Locked so a second back-fill
// running at the same moment cannot encrypt a row twice.
constexpr std::string_view kPlainBatch =
    "SELECT id, image_data FROM customer_documents "
    "WHERE encrypted = false AND purged_at IS NULL AND id > $1 "
    "ORDER BY id LIMIT $2 FOR UPDATE";

// Bytes and flag change in one statement, so no reader sees sealed bytes marked as plain.
// byte_size is left alone and goes on giving the plain length.
constexpr std::string_view kStoreEncrypted =
    "UPDATE customer_documents SET image_data = $2, encrypted = true WHERE id = $1";

// Rows per back-fill batch: bounds memory to a few images at a time.
constexpr int kBackfillBatch = 4;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the
  // unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An absent, zero or negative window turns retention off, so nothing counts as expired.
bool window_off(const std::optional<long long>& days) { return !days || *days <= 0; }

}  // namespace

bool is_allowed_content_type(std::string_view content_type) {
  return std::find(ALLOWED_CONTENT_TYPES.begin(), ALLOWED_CONTENT_TYPES.end(), content_type) !=
         ALLOWED_CONTENT_TYPES.end();
}

// Matches without regard to ASCII case: "DL_Front" passes on its "front", "CustomerID" on the
// exact list. An absent type becomes an empty text and fails.
bool is_id_image_type(const std::optional<std::string>& doc_type) {
  const std::string t = lower_ascii(doc_type.value_or(""));
  if (t.find("front") != std::string::npos) return true;
  if (t.find("back") != std::string::npos) return true;
  return t == "id" || t == "id_front" || t == "customerid";
}

CustomerDocument add_document(NewDocument doc, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // encrypt() may hand the bytes back unsealed, so the row's flag is taken from its result and
    // not assumed.
    doc_crypto::Sealed sealed = doc_crypto::encrypt(doc.image_data);
    CustomerDocument row;
    row.customer_id = doc.customer_id;
    row.transaction_id = doc.transaction_id;
    row.employee_id = doc.employee_id;
    // The default type "id" is one that is_id_image_type() accepts, so an image added without a
    // type counts as an ID image.
    row.doc_type = (doc.doc_type && !doc.doc_type->empty()) ? *doc.doc_type : std::string("id");
    row.content_type = std::move(doc.content_type);
    row.filename = std::move(doc.filename);
    // The size before sealing, so it can differ from the length of image_data in the same row.
    row.byte_size = static_cast<int>(doc.image_data.size());
    row.image_data = std::move(sealed.data);
    row.encrypted = sealed.encrypted;
    row.notes = std::move(doc.notes);
    CustomerDocument stored = db::insert(s, std::move(row));
    s.commit();
    return stored;
  });
}

// The rows come with empty image_data even where byte_size is above zero; fetch a row with
// get_document() before calling plaintext() on it.
std::vector<CustomerDocument> list_documents(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    return db::read_rows<CustomerDocument>(s.exec(kListDocuments, customer_id));
  });
}

std::optional<CustomerDocument> get_document(long long doc_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<CustomerDocument> {
    db::Result res = s.exec(kGetDocument, doc_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<CustomerDocument>(res[0]);
  });
}

bool customer_has_document(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return !s.exec(kAnyDocument, customer_id).empty(); });
}

bool customer_has_id_image(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    for (db::Row r : s.exec(kHeldDocTypes, customer_id))
      if (is_id_image_type(r[0].opt_str())) return true;
    return false;
  });
}

std::optional<std::string> plaintext(const CustomerDocument* doc) {
  if (!doc) return std::nullopt;
  if (doc->purged_at) return std::nullopt;
  if (doc->encrypted) return doc_crypto::decrypt(doc->image_data);
  return doc->image_data;
}

std::optional<DocumentFile> document_file(long long doc_id, Session* db) {
  const db::Result res = db ? db->exec(kDocumentFile, doc_id) : db::read_once(kDocumentFile, doc_id);
  if (res.empty()) return std::nullopt;
  const db::Row r = res[0];
  return DocumentFile{r[0].int64(), r[1].int64(), r[2].text(), r[3].opt_str(),
                      r[4].boolean(),  r[5].boolean(), r[6].int64()};
}

std::optional<std::string> document_piece(const DocumentFile& file, std::int64_t offset, std::int64_t count,
                                          Session* db) {
  if (file.purged) return std::nullopt;
  // Offsets here start at 0 but SQL substring starts at 1, so offset 0 with a count of 4096 asks
  // for bytes 1 to 4096. An offset past the end gives an empty text, not nullopt, which is why
  // callers test for both.
  const long long id = file.id, from = offset + 1, n = count, whole = file.length;
  const db::Result res = db ? db->exec(kDocumentPiece, id, from, n, file.encrypted, whole)
                            : db::read_once(kDocumentPiece, id, from, n, file.encrypted, whole);
  if (res.empty()) return std::nullopt;
  return res[0][0].bytes();
}

std::optional<std::string> open_sealed(const DocumentFile& file, std::int64_t piece, Session* db) {
  std::string sealed;
  sealed.reserve(static_cast<std::size_t>(file.length));
  // A stored length of 10 with a piece of 4 is read as 4, 4 and 2 bytes. An empty piece ends the
  // attempt, and the total is checked again below, so decrypt() only sees a complete image.
  for (std::int64_t at = 0; at < file.length; at += piece) {
    auto part = document_piece(file, at, std::min(piece, file.length - at), db);
    if (!part || part->empty()) return std::nullopt;
    sealed += *part;
  }
  if (static_cast<std::int64_t>(sealed.size()) != file.length) return std::nullopt;
  return doc_crypto::decrypt(sealed);
}

// A sealed row holds nonce, ciphertext and tag, and the ciphertext is as long as the plain image,
// so the length is known without decrypting. A sealed row too short for nonce and tag gives
// nullopt.
std::optional<std::int64_t> plain_length(const DocumentFile& file) {
  if (!file.encrypted) return file.length;
  constexpr auto kAround = static_cast<std::int64_t>(doc_crypto::kNonceLen + doc_crypto::kTagLen);
  if (file.length < kAround) return std::nullopt;
  return file.length - kAround;
}

// Each call of the returned function puts the next plain bytes in `out`; false means failure, and
// at the end it returns true with `out` empty. Sealed bytes are handed out before the tag has been
// checked, so the image is confirmed only by that closing true. A session passed in must outlive
// the function.
std::function<bool(std::string& out)> plain_reader(const DocumentFile& file, std::int64_t piece, Session* db) {
  struct Reading {
    DocumentFile file;
    std::int64_t piece;
    Session* db;
    std::int64_t at = 0;
    std::unique_ptr<doc_crypto::Opening> opening;  // a sealed row's, once its nonce is read
    bool done = false;
  };
  // std::function needs a copyable target and the unique_ptr is not, so the state is shared;
  // copies of the function advance the same position.
  auto r = std::make_shared<Reading>(Reading{.file = file, .piece = piece, .db = db, .opening = nullptr});
  return [r](std::string& out) {
    out.clear();
    if (r->done) return true;
    const DocumentFile& f = r->file;
    // The stored bytes from `from` up to `to`, at most a piece of them.
    auto read = [&r, &f](std::int64_t from, std::int64_t to) {
      return document_piece(f, from, std::min(r->piece, to - from), r->db);
    };
    if (!f.encrypted) {
      if (r->at >= f.length) {
        r->done = true;
        return true;
      }
      auto part = read(r->at, f.length);
      if (!part || part->empty()) return false;
      r->at += static_cast<std::int64_t>(part->size());
      out = std::move(*part);
      return true;
    }
    constexpr auto kNonce = static_cast<std::int64_t>(doc_crypto::kNonceLen);
    constexpr auto kTag = static_cast<std::int64_t>(doc_crypto::kTagLen);
    if (!plain_length(f)) return false;
    // The ciphertext ends where the tag begins, and reads are capped here so that no tag byte is
    // decrypted as image data.
    const std::int64_t end = f.length - kTag;
    if (!r->opening) {
      auto nonce = document_piece(f, 0, kNonce, r->db);
      if (!nonce || static_cast<std::int64_t>(nonce->size()) != kNonce) return false;
      r->opening = std::make_unique<doc_crypto::Opening>(*nonce);
      // The nonce is fetched once, on the first call, and reading goes on right behind it.
      r->at = kNonce;
    }
    if (r->at < end) {
      auto part = read(r->at, end);
      if (!part || part->empty()) return false;
      r->at += static_cast<std::int64_t>(part->size());
      r->opening->add(*part, out);
      return true;
    }
    // All ciphertext has been fed in, so the tag can now be compared; finish() refusing it makes
    // the whole read fail.
    auto tag = document_piece(f, end, kTag, r->db);
    if (!tag || static_cast<std::int64_t>(tag->size()) != kTag || !r->opening->finish(*tag)) return false;
    r->done = true;
    return true;
  };
}

Timestamp purge_cutoff(long long retention_days) {
  // Days are counted as 24 hours each: 30 days put the cutoff 720 hours back. Only images captured
  // strictly before it expire.
  return utc_now() - std::chrono::hours(24) * retention_days;
}

long long count_purgeable(std::optional<long long> retention_days, Session* db) {
  if (window_off(retention_days)) return 0;
  return db::with_session(db, [&](Session& s) {
    return s.exec(kCountPurgeable, purge_cutoff(*retention_days))[0][0].int64();
  });
}

std::vector<PurgeRecord> purge_expired(std::optional<long long> retention_days, Session* db) {
  if (window_off(retention_days)) return {};
  return db::with_session(db, [&](Session& s) {
    const Timestamp cutoff = purge_cutoff(*retention_days);
    std::vector<PurgeRecord> out;
    for (db::Row r : s.exec(kPurgeExpired, cutoff, utc_now()))
      out.push_back({r["id"].int64(), r["customer_id"].int64(), r["doc_type"].opt_str()});
    // Commits the session it works in, a caller's too, along with whatever else is pending there.
    s.commit();
    return out;
  });
}

int encrypt_existing(Session* db) {
  if (!doc_crypto::is_enabled()) return 0;
  return db::with_session(db, [&](Session& s) {
    int count = 0;
    long long after = 0;
    // Batches walk up the ids: after rows 3, 5, 8 and 9 the next query asks for ids above 9. All
    // of them share the one commit at the end, so the row locks last until then.
    for (;;) {
      db::Result batch = s.exec(kPlainBatch, after, kBackfillBatch);
      if (batch.empty()) break;
      for (db::Row r : batch) {
        // Moves on before either skip below; a row that stays plain would otherwise be selected
        // again and the loop would not end.
        after = r["id"].int64();
        std::string bytes = r["image_data"].bytes();
        if (bytes.empty()) continue;
        doc_crypto::Sealed sealed = doc_crypto::encrypt(bytes);
        if (!sealed.encrypted) continue;  // the key went away mid-run
        s.exec(kStoreEncrypted, after, db::Bytes{std::move(sealed.data)});
        ++count;
      }
    }
    s.commit();
    return count;
  });
}

}  // namespace corvance::document_repo
