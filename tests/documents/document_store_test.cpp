/*
 * Exercises the document repository directly, with no HTTP layer, against the database the fixture
 * opens. Each fixture test stores rows through add(), switches the encryption key through the
 * inherited keys helper, then reads the rows back to see what was stored. The key in force at the
 * moment of a call decides whether bytes are sealed and whether they can be opened, so the order
 * of key changes and calls matters. Retention tests age rows with backdate() before purging them.
 */
#include <gtest/gtest.h>

#include "db/repository/document_repo.h"
#include "documents/fixtures.h"

namespace corvance::testing {
namespace {

using document_repo::add_document;

class DocumentStoreTest : public DocumentDbTest {
 protected:
  void SetUp() override {
    DocumentDbTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it must be checked here
    // before a customer is created.
    if (IsSkipped()) return;
    customer = make_customer();
  }

  db::CustomerDocument add(std::string bytes, std::optional<std::string> doc_type = "id") {
    document_repo::NewDocument d;
    d.customer_id = customer.id;
    d.image_data = std::move(bytes);
    d.content_type = "image/jpeg";
    d.doc_type = std::move(doc_type);
    return add_document(std::move(d));
  }

  db::Customer customer;
};

TEST(IdImageType, ReadsTheDocTypeAsTheGateDoes) {
  struct Case {
    std::optional<std::string> doc_type;
    bool id_image;
  };
  // Matching ignores case and accepts more than exact names: "feedback" passes because it contains
  // "back". Values are not trimmed, so " id" fails. A missing or empty type is no ID here,
  // although add_document stores both as "id".
  const Case cases[] = {
      {"ID_Front", true}, {"Back", true},      {"scan-front", true}, {"customerID", true},
      {"feedback", true}, {"id", true},        {"passport", false},  {"thumb", false},
      {"selfie", false},  {" id", false},      {std::nullopt, false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document_repo::is_id_image_type(c.doc_type), c.id_image)
        << (c.doc_type ? *c.doc_type : "<none>");
}

TEST_F(DocumentStoreTest, StoresEncryptedWithAKeyAndReadsBackIdentical) {
  keys.passphrase("correct horse battery staple");
  // The explicit length of 28 keeps the bytes after the embedded nul; built from the bare literal,
  // the string would end after 16 bytes.
  std::string image("\xFF\xD8\xFF\xE0 jpeg bytes \0 with a nul", 28);
  auto doc = add(image, "");

  EXPECT_EQ(doc.doc_type, "id");
  EXPECT_TRUE(doc.encrypted);
  EXPECT_EQ(doc.byte_size, static_cast<int>(image.size()));
  // Sealing adds 28 bytes, so 56 are stored, while byte_size still reports the 28 of the original.
  EXPECT_EQ(doc.image_data.size(), image.size() + 28);
  EXPECT_EQ(doc.image_data.find("jpeg bytes"), std::string::npos);

  auto again = document_repo::get_document(doc.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(document_repo::plaintext(again), image);
}

TEST_F(DocumentStoreTest, StoresPlainWithoutAKey) {
  auto doc = add("plain image", std::nullopt);
  EXPECT_FALSE(doc.encrypted);
  EXPECT_EQ(doc.doc_type, "id");
  EXPECT_EQ(doc.image_data, "plain image");
  EXPECT_EQ(document_repo::plaintext(document_repo::get_document(doc.id)), "plain image");
  EXPECT_FALSE(document_repo::plaintext(nullptr));
}

TEST_F(DocumentStoreTest, EncryptedRowWithoutKeyOrUnderAnotherKeyFailsDistinctly) {
  keys.passphrase("first key");
  auto doc = add("secret face");
  keys.no_key();
  EXPECT_THROW(document_repo::plaintext(doc), doc_crypto::DocCryptoError);
  keys.passphrase("another key");
  // Handlers are tried in order, so the missing-key type comes before std::exception, which would
  // otherwise take that failure as a pass.
  try {
    document_repo::plaintext(doc);
    FAIL() << "decrypted under the wrong key";
  } catch (const doc_crypto::DocCryptoError&) {
    FAIL() << "a wrong key must not read as a missing key";
  } catch (const std::exception&) {
  }
}

TEST_F(DocumentStoreTest, IdImageGateIgnoresPurgedAndNonIdDocuments) {
  EXPECT_FALSE(document_repo::customer_has_document(customer.id));
  EXPECT_FALSE(document_repo::customer_has_id_image(customer.id));

  add("a selfie", "selfie");
  EXPECT_TRUE(document_repo::customer_has_document(customer.id));
  EXPECT_FALSE(document_repo::customer_has_id_image(customer.id));

  auto front = add("front scan", "id_front");
  EXPECT_TRUE(document_repo::customer_has_id_image(customer.id));

  backdate(front.id, 40);
  ASSERT_EQ(document_repo::purge_expired(30).size(), 1u);
  EXPECT_FALSE(document_repo::customer_has_id_image(customer.id));
  // The selfie was not aged and still counts, so only the ID gate closes.
  EXPECT_TRUE(document_repo::customer_has_document(customer.id));
}

TEST_F(DocumentStoreTest, PurgeWipesOnlyDocumentsPastTheWindow) {
  keys.passphrase("k");
  auto old_enc = add("old encrypted", "passport");
  auto old_plain = [&] {
    // The key goes off before this add and stays off, so the later "fresh" row is stored plain too
    // and can be read back without a key.
    keys.no_key();
    return add("old plain", "back");
  }();
  auto fresh = add("fresh");
  backdate(old_enc.id, 31);
  backdate(old_plain.id, 365);
  backdate(fresh.id, 29);

  // An unset, zero or negative window means no purging at all, rather than a cutoff that takes in
  // every row.
  for (std::optional<long long> off : {std::optional<long long>(), std::optional<long long>(0),
                                       std::optional<long long>(-5)}) {
    EXPECT_EQ(document_repo::count_purgeable(off), 0);
    EXPECT_TRUE(document_repo::purge_expired(off).empty());
  }

  EXPECT_EQ(document_repo::count_purgeable(30), 2);
  auto purged = document_repo::purge_expired(30);
  ASSERT_EQ(purged.size(), 2u);
  for (const auto& p : purged) {
    EXPECT_EQ(p.customer_id, customer.id);
    EXPECT_TRUE(p.id == old_enc.id || p.id == old_plain.id);
  }

  auto wiped = document_repo::get_document(old_enc.id);
  ASSERT_TRUE(wiped);
  EXPECT_TRUE(wiped->purged_at);
  EXPECT_TRUE(wiped->image_data.empty());
  EXPECT_FALSE(wiped->encrypted);
  // The size of the original survives the wipe: "old encrypted" has 13 characters.
  EXPECT_EQ(wiped->byte_size, 13);
  // No key is set at this point. The wipe cleared the encrypted flag, so the result is empty and
  // not a missing-key error.
  EXPECT_FALSE(document_repo::plaintext(wiped));
  EXPECT_EQ(document_repo::plaintext(document_repo::get_document(fresh.id)), "fresh");

  EXPECT_TRUE(document_repo::purge_expired(30).empty());
  // Purged rows stay listed, newest capture first, without their bytes.
  auto listed = document_repo::list_documents(customer.id);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, fresh.id);
  // Capture ages are 29, 31 and 365 days. By descending id the last row would be old_enc, so this
  // tells capture order from insertion order.
  EXPECT_EQ(listed[2].id, old_plain.id);
  EXPECT_TRUE(listed[2].purged_at);
  for (const auto& d : listed) EXPECT_TRUE(d.image_data.empty());
}

TEST_F(DocumentStoreTest, BackfillEncryptsPlainRowsAcrossBatches) {
  // More rows than one batch, plus rows the back-fill must pass over.
  std::vector<db::CustomerDocument> plain;
  for (int i = 0; i < 9; ++i) plain.push_back(add("image " + std::to_string(i)));
  auto empty = add("");
  auto purged = add("gone");
  backdate(purged.id, 10);
  document_repo::purge_expired(5);

  EXPECT_EQ(document_repo::encrypt_existing(), 0) << "no key: nothing to do";

  keys.passphrase("backfill key");
  // Only the nine plain rows with bytes count; the empty and the purged row are left unsealed.
  EXPECT_EQ(document_repo::encrypt_existing(), 9);
  for (int i = 0; i < 9; ++i) {
    auto d = document_repo::get_document(plain[i].id);
    EXPECT_TRUE(d->encrypted);
    EXPECT_EQ(d->byte_size, plain[i].byte_size);
    EXPECT_EQ(document_repo::plaintext(d), "image " + std::to_string(i));
  }
  auto e = document_repo::get_document(empty.id);
  EXPECT_FALSE(e->encrypted);
  EXPECT_TRUE(e->image_data.empty());
  auto p = document_repo::get_document(purged.id);
  EXPECT_FALSE(p->encrypted);
  EXPECT_TRUE(p->purged_at);

  EXPECT_EQ(document_repo::encrypt_existing(), 0);
}

// A download reads the stored bytes a piece at a time: a sealed image is
// read whole in pieces and opened; a plain one is read as found, and a
// piece asked for once the row was sealed or purged meanwhile is none.
TEST_F(DocumentStoreTest, PiecesReadTheRowAsFoundAndNoneOnceItChanged) {
  std::string image(700 * 1024 + 13, '\0');
  // The pattern repeats every 253 bytes, which does not divide the piece size, so a piece read
  // from the wrong multiple of kPiece would not match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 253);
  constexpr std::int64_t kPiece = 256 * 1024;

  keys.passphrase("pieces key");
  auto sealed = document_repo::document_file(add(image).id);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->encrypted);
  EXPECT_EQ(sealed->length, static_cast<std::int64_t>(image.size() + 28));
  EXPECT_TRUE(document_repo::open_sealed(*sealed, kPiece) == image);

  keys.no_key();
  auto plain = document_repo::document_file(add(image).id);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->encrypted);
  auto first = document_repo::document_piece(*plain, 0, kPiece);
  // The image has 716813 bytes, so the third piece starts at 524288 and is short: 192525 bytes.
  auto last = document_repo::document_piece(*plain, 2 * kPiece, kPiece);
  ASSERT_TRUE(first && last);
  EXPECT_TRUE(*first == image.substr(0, kPiece));
  EXPECT_TRUE(*last == image.substr(2 * kPiece));

  keys.passphrase("pieces key");
  EXPECT_EQ(document_repo::encrypt_existing(), 1);
  // The handle still describes a plain row. Returning bytes now would mix sealed data into a
  // download begun in plain.
  EXPECT_FALSE(document_repo::document_piece(*plain, kPiece, kPiece));
  // Found sealed, read once purged: none either.
  auto resealed = document_repo::document_file(plain->id);
  ASSERT_TRUE(resealed && resealed->encrypted);
  {
    // The change must be committed before the repository looks at the row again; the block also
    // closes the session first.
    db::Session s;
    s.exec("UPDATE customer_documents SET image_data = ''::bytea, purged_at = now() WHERE id = $1", plain->id);
    s.commit();
  }
  EXPECT_FALSE(document_repo::open_sealed(*resealed, kPiece));
  EXPECT_FALSE(document_repo::document_file(999999));
}

TEST_F(DocumentStoreTest, AddCommitsTheCallersSession) {
  db::Session s;
  s.exec("UPDATE customers SET notes = 'pending' WHERE id = $1", customer.id);
  document_repo::NewDocument d;
  d.customer_id = customer.id;
  d.image_data = "x";
  d.content_type = "image/png";
  add_document(std::move(d), &s);
  // add_document has already committed the session it was given, the caller's pending update
  // included, so this rollback undoes nothing. Callers must treat the call as the end of their
  // transaction.
  s.rollback();
  db::Session check;
  EXPECT_EQ(check.exec("SELECT notes FROM customers WHERE id = $1", customer.id)[0][0].str(),
            "pending");
}

}  // namespace
}  // namespace corvance::testing
