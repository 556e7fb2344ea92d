/*
 * Drives the document routes over HTTP as a signed-in admin and checks the status, the JSON or
 * image body, the headers and the audit trail they leave. Uploads are built by hand as multipart
 * bodies, so tests can leave out a file name, a content type or the file itself. Tests reach past
 * the API where a route can't produce the state they need: they age rows, write settings, add rows
 * through the repository or run SQL. The key set through the inherited keys helper applies to the
 * requests that follow, so key changes are placed between requests on purpose.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/doc_crypto.h"

#include "db/repository/audit_repo.h"
#include "db/repository/document_repo.h"
#include "db/repository/settings_repo.h"
#include "documents/fixtures.h"
#include "support/answer_check.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

// One section of a multipart body. An unset filename or type leaves that attribute or header out
// altogether, which is different from sending it empty.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> type;
};

// A macro rather than a constant, so that adjacent string literals join at compile time and the
// delimiter and the header can't drift apart.
#define FORM_BOUNDARY "xYzCorvanceBoundary42"
constexpr std::string_view kDelimiter = "--" FORM_BOUNDARY;
constexpr std::string_view kFormType = "multipart/form-data; boundary=" FORM_BOUNDARY;

// Writes each part as delimiter, headers, blank line and data, then closes with the delimiter
// followed by "--". Data is copied byte for byte, nuls included. Names and file names are not
// escaped, so a test that wants a quote inside a file name must supply the backslash itself.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body.append(kDelimiter).append("\r\nContent-Disposition: form-data; name=\"").append(p.name);
    body += '"';
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.type) body += "Content-Type: " + *p.type + "\r\n";
    // The first line break ends the headers with the blank line that must come before the data;
    // the second belongs to the next delimiter, not to the data.
    body += "\r\n" + p.data + "\r\n";
  }
  return body.append(kDelimiter).append("--\r\n");
}

Part field(std::string name, std::string value) {
  return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}

// Passing std::nullopt as type or filename drops it from the request; leaving the argument out
// gives a valid JPEG upload.
Part file_part(std::string data, std::optional<std::string> type = "image/jpeg",
               std::optional<std::string> filename = "licence.jpg") {
  return {"file", std::move(data), std::move(filename), std::move(type)};
}

class DocumentsApiTest : public DocumentDbTest {
 protected:
  void SetUp() override {
    DocumentDbTest::SetUp();
    // The base SetUp may have skipped the test, and that does not stop this function by itself.
    if (IsSkipped()) return;
    admin = make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
    customer = make_customer();
    client.with_token(admin.token);
  }

  TestResponse upload(long long customer_id, const std::vector<Part>& parts) {
    return client.send_raw("POST", "/api/customers/" + std::to_string(customer_id) + "/documents",
                           form_body(parts),
                           {{"Content-Type", std::string(kFormType)}});
  }

  // Tests here write this setting, and the first purge check depends on finding it unset.
  std::vector<std::string> cleared_settings() const override { return {"id_retention_days"}; }
  // Limited to what this test's admin did, newest first, so events()[0] is the latest action.
  std::vector<audit_repo::ListedEvent> events() { return events_of(admin.employee.id); }

  SignedIn admin;
  db::Customer customer;
  TestClient client;
};

TEST_F(DocumentsApiTest, CaptureStoresEncryptedAndViewServesTheOriginalBytes) {
  keys.passphrase("shop passphrase");
  std::string image(2100, '\0');
  // Since 7 is odd, the bytes run through all 256 values, line breaks and nuls included, so any
  // text handling of the upload or the answer would show.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);

  // The mixed-case type must come back in lower case, the empty doc_type as "id" and the empty
  // transaction_id as null.
  auto r = upload(customer.id, {file_part(image, "IMAGE/JPEG", "front.jpg"), field("notes", "counter scan"),
                                field("doc_type", ""), field("transaction_id", "")});
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = r.json();
  EXPECT_EQ(doc["customer_id"], customer.id);
  EXPECT_EQ(doc["doc_type"], "id");
  EXPECT_EQ(doc["content_type"], "image/jpeg");
  EXPECT_EQ(doc["filename"], "front.jpg");
  EXPECT_EQ(doc["byte_size"], 2100);
  EXPECT_EQ(doc["encrypted"], true);
  EXPECT_EQ(doc["employee_id"], admin.employee.id);
  EXPECT_EQ(doc["transaction_id"], nullptr);
  EXPECT_EQ(doc["notes"], "counter scan");
  EXPECT_EQ(doc["purged_at"], nullptr);
  // The image bytes must not travel with the JSON; they are served by the image route alone.
  EXPECT_FALSE(doc.contains("image_data"));
  const long long id = doc["id"];

  auto img = client.get("/api/documents/" + std::to_string(id) + "/image");
  ASSERT_EQ(img.status, 200) << img.body;
  EXPECT_EQ(img.body, image);
  EXPECT_EQ(img.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.header("Content-Disposition"), "inline; filename=\"front.jpg\"");

  auto list = client.get("/api/customers/" + std::to_string(customer.id) + "/documents");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0], doc);

  auto ev = events();
  // Capture and view are recorded, while the listing requested just before leaves no event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].action, "document.capture");
  EXPECT_EQ(ev[1].entity_type, "customer");
  EXPECT_EQ(ev[1].entity_id, customer.id);
  // The size is in whole units of 1024 bytes: 2100 / 1024 is about 2.05, shown as 2 KB.
  EXPECT_EQ(ev[1].detail, "Captured ID document (id, 2 KB) for Dana Reyes");
  EXPECT_EQ(ev[0].action, "document.view");
  EXPECT_EQ(ev[0].detail, "Viewed ID document #" + std::to_string(id));
  EXPECT_EQ(ev[0].ip_address, "127.0.0.1");
}

TEST_F(DocumentsApiTest, CaptureRefusalsStoreNothing) {
  struct Case {
    long long customer_id;
    Part file;
    int status;
    std::string detail;
  };
  const std::string ten_mb(document_repo::MAX_DOC_BYTES, 'x');
  // The type is compared in lower case but as a whole: "Image/JPEG; q=1" is refused because its
  // parameter is not stripped. The size case is a single byte over the limit.
  const Case cases[] = {
      {999999, file_part("img"), 404, "Customer not found"},
      {customer.id, file_part("img", "image/gif"), 400, "Unsupported file type: image/gif. Use JPEG/PNG/WebP/PDF."},
      {customer.id, file_part("img", "Image/JPEG; q=1"), 400,
       "Unsupported file type: image/jpeg; q=1. Use JPEG/PNG/WebP/PDF."},
      {customer.id, file_part("img", std::nullopt), 400, "Unsupported file type: unknown. Use JPEG/PNG/WebP/PDF."},
      {customer.id, file_part(""), 400, "Empty file."},
      {customer.id, file_part(ten_mb + "x", "application/pdf"), 400, "File too large (max 10 MB)."},
  };
  for (const auto& c : cases) {
    auto r = upload(c.customer_id, {c.file});
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // A missing file or a transaction_id that is no number fails request validation with 422,
  // whereas a file that is present but unacceptable gets 400.
  EXPECT_EQ(upload(customer.id, {field("doc_type", "id")}).status, 422);
  EXPECT_EQ(upload(customer.id, {file_part("img"), field("transaction_id", "abc")}).status, 422);
  // Checked before the accepted uploads below, which do add rows and events.
  EXPECT_TRUE(document_repo::list_documents(customer.id).empty());
  EXPECT_TRUE(events().empty());

  // The limit itself is allowed, and HEIC although the message leaves it out.
  EXPECT_EQ(upload(customer.id, {file_part(ten_mb, "application/pdf")}).status, 200);
  EXPECT_EQ(upload(customer.id, {file_part("h", "image/heic")}).status, 200);
}

TEST_F(DocumentsApiTest, ImageRefusals) {
  EXPECT_EQ(client.get("/api/documents/424242/image").status, 404);
  EXPECT_EQ(client.get("/api/documents/abc/image").status, 422);

  keys.passphrase("key at capture");
  // Stored without a file name, so the header must fall back to "id_" and the row's id, with no
  // extension.
  auto enc = upload(customer.id, {file_part("secret", "image/png", std::nullopt)}).json();
  const std::string path = "/api/documents/" + std::to_string(enc["id"].get<long long>()) + "/image";

  auto ok = client.get(path);
  EXPECT_EQ(ok.header("Content-Disposition"),
            "inline; filename=\"id_" + std::to_string(enc["id"].get<long long>()) + "\"");

  // The row stays sealed while the key goes away: a configuration problem, answered with 500,
  // unlike the 409 given for a different key.
  keys.no_key();
  auto r = client.get(path);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(),
            "ID-image encryption key not available \xE2\x80\x94 cannot decrypt this document. Set "
            "DOC_ENCRYPTION_KEY (or DOC_KEY_FILE) to the value used when it was stored.");

  // Sealed under another install's key: a sentence (its status declared,
  // as the client's check at exit sees), and a log line that names this
  // key by its check value only.
  keys.passphrase("some other key");
  ::testing::internal::CaptureStdout();
  r = client.get(path);
  // The capture ends before the assertions so that their own messages are printed normally.
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), "This ID image was stored with another at-rest key and can't be opened on this computer.");
  EXPECT_NE(said.find("[documents] ID image #" + std::to_string(enc["id"].get<long long>()) +
                      " does not open with this computer's at-rest key (check value " +
                      doc_crypto::check_value().value_or("?") + "): it was stored with another key"),
            std::string::npos)
      << said;
  // The passphrase itself must never reach the log.
  EXPECT_EQ(said.find("some other key"), std::string::npos);

  // A row never purged whose image holds no bytes (restored or imported
  // data), stored in plain and sealed alike: gone, and not audited.
  for (bool sealed : {false, true}) {
    if (sealed)
      keys.passphrase("key at capture");
    else
      keys.no_key();
    // Added through the repository because the upload route refuses an empty file with 400.
    document_repo::NewDocument none;
    none.customer_id = customer.id;
    none.content_type = "image/jpeg";
    auto empty = document_repo::add_document(std::move(none));
    // Guards the setup: with a key set even an empty image is marked encrypted, so both kinds of
    // row are really tried.
    ASSERT_EQ(empty.encrypted, sealed);
    auto gone = client.get("/api/documents/" + std::to_string(empty.id) + "/image");
    EXPECT_EQ(gone.status, 410) << sealed;
    EXPECT_EQ(gone.detail(), "Image no longer available.") << sealed;
  }

  // Only the one image served was audited.
  auto ev = events();
  // Refused requests leave no view event, whether they ended in 404, 422, 500, 409 or 410.
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.action == "document.view"; }), 1);
}

TEST_F(DocumentsApiTest, FileNamesStayWellFormedHeaders) {
  // On the wire the name holds a backslash and a quote, which the form parser reads as an escaped
  // quote, followed later by a two-byte UTF-8 letter.
  auto doc = upload(customer.id, {file_part("x", "image/png", "ma\\\"ria_\xC3\xB1.png")}).json();
  auto r = client.get("/api/documents/" + std::to_string(doc["id"].get<long long>()) + "/image");
  // The plain name replaces the quote and the letter with one underscore each, the two-byte letter
  // counting once. The extended name keeps both, percent-encoded as %22 and %C3%B1.
  EXPECT_EQ(r.header("Content-Disposition"),
            "inline; filename=\"ma_ria__.png\"; filename*=UTF-8''ma%22ria_%C3%B1.png");
}

TEST_F(DocumentsApiTest, PurgeByRetentionThenTheImageIsGone) {
  auto r = client.post("/api/documents/purge-expired");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(),
            "No retention window set \xE2\x80\x94 configure 'ID image retention (days)' in Settings first.");
  // A negative window is refused like an unset one, and neither attempt is audited.
  settings_repo::set_setting("id_retention_days", "-3");
  EXPECT_EQ(client.post("/api/documents/purge-expired").status, 400);
  EXPECT_TRUE(events().empty());

  auto old_doc = upload(customer.id, {file_part("old")}).json();
  auto new_doc = upload(customer.id, {file_part("new")}).json();
  // At 45 days this row is past the 30-day window set next; the other was captured just now and
  // must survive.
  backdate(old_doc["id"], 45);
  settings_repo::set_setting("id_retention_days", "30");

  auto sec = client.get("/api/documents/security");
  ASSERT_EQ(sec.status, 200);
  EXPECT_EQ(sec.json()["retention_days"], 30);
  EXPECT_EQ(sec.json()["purgeable"], 1);
  // No test key has been set so far, so the images are stored in plain.
  EXPECT_EQ(sec.json()["encryption"]["source"], "none");

  r = client.post("/api/documents/purge-expired");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (nlohmann::ordered_json{{"purged", 1}, {"retention_days", 30}}));
  EXPECT_EQ(events()[0].detail, "Purged 1 ID image(s) older than 30 days");

  auto img = client.get("/api/documents/" + std::to_string(old_doc["id"].get<long long>()) + "/image");
  // A purged row still exists, so the answer is 410 with the reason, not the 404 of an unknown id.
  EXPECT_EQ(img.status, 410);
  EXPECT_EQ(img.detail(), "This ID image was purged under the retention policy.");
  EXPECT_EQ(client.get("/api/documents/" + std::to_string(new_doc["id"].get<long long>()) + "/image").body, "new");

  r = client.post("/api/documents/purge-expired");
  // The wiped row is not counted again, yet a run that purges nothing is still audited.
  EXPECT_EQ(r.json()["purged"], 0);
  EXPECT_EQ(events()[0].detail, "Purged 0 ID image(s) older than 30 days");
}

TEST_F(DocumentsApiTest, BackfillEncryptsRowsStoredBeforeTheKey) {
  // Without a key the route refuses with 400, although the repository call behind the back-fill
  // simply returns 0.
  auto r = client.post("/api/documents/encrypt-existing");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Encryption is not configured (set DOC_ENCRYPTION_KEY or DOC_KEY_FILE).");

  auto plain = upload(customer.id, {file_part("before the key")}).json();
  EXPECT_EQ(plain["encrypted"], false);

  keys.passphrase("new key");
  r = client.post("/api/documents/encrypt-existing");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (nlohmann::ordered_json{{"encrypted", 1}}));
  EXPECT_EQ(events()[0].detail, "Encrypted 1 existing ID image(s) at rest");

  auto doc = document_repo::get_document(plain["id"]);
  EXPECT_TRUE(doc->encrypted);
  // The view opens the sealed row with the current key, so a client sees the same bytes before and
  // after the back-fill.
  EXPECT_EQ(client.get("/api/documents/" + std::to_string(doc->id) + "/image").body, "before the key");

  EXPECT_EQ(client.post("/api/documents/encrypt-existing").json()["encrypted"], 0);
}

// Every way an ID image comes to be sealed (a capture, a customer added
// with the image, the back-fill of older images) records the key's check
// value first when none is: what this key sealed is never taken for data
// from before check values were kept. Data that was (sealed, no value
// recorded) is never vouched for by a later image.
TEST_F(DocumentsApiTest, SealingAnImageRecordsTheKeysCheckValueFirst) {
  const auto capture = [&] { return upload(customer.id, {file_part("front")}).status; };
  // Creates a customer and stores the image in a single request, a separate path to sealing that
  // must record the check value too.
  const auto with_id = [&] {
    return client
        .send_raw("POST", "/api/customers/with-id",
                  form_body({field("first_name", "Ann"), field("last_name", "Lee"), file_part("\xFF\xD8jpeg")}),
                  {{"Content-Type", std::string(kFormType)}})
        .status;
  };
  // Captures without a key first, so that there is a plain row to seal, then restores the key the
  // loop had set.
  const auto backfill = [&] {
    keys.no_key();
    EXPECT_EQ(capture(), 200);
    keys.passphrase("first key");
    return client.post("/api/documents/encrypt-existing").status;
  };
  // Leaves a sealed image with no recorded value, then seals another. Recording the value at that
  // point would vouch for the first image, which nothing shows to be under the same key.
  const auto legacy = [&] {
    EXPECT_EQ(capture(), 200);
    db::Session s;
    s.exec("DELETE FROM settings WHERE key = 'doc_key_check'");
    s.commit();
    return capture();
  };
  const struct {
    const char* way;
    std::function<int()> seal;
    const char* state;
  } cases[] = {{"capture", capture, "ok"},
               {"a customer with its ID image", with_id, "ok"},
               {"the back-fill", backfill, "ok"},
               {"after images sealed unrecorded", legacy, "unverifiable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    {
      // Each case starts with no images and no recorded value, since leftovers from the previous
      // one would decide its state. The block commits and closes the session before any request
      // runs.
      db::Session s;
      s.exec("DELETE FROM customer_documents");
      s.exec("DELETE FROM settings WHERE key = 'doc_key_check'");
      s.commit();
    }
    keys.passphrase("first key");
    ASSERT_EQ(c.seal(), 200);
    EXPECT_EQ(client.get("/api/recovery/status").json()["key_state"]["status"], c.state);
    keys.passphrase("another key");
    // With a recorded value a different key is detected as a mismatch. With none there is nothing
    // to compare against, so the state stays "unverifiable" under either key.
    EXPECT_EQ(client.get("/api/recovery/status").json()["key_state"]["status"],
              std::string(c.state) == "ok" ? "mismatch" : "unverifiable");
  }
}

// Every JSON answer of the router, for a document with its fields set and
// one with them empty (no name, no notes, purged), matches its description.
TEST_F(DocumentsApiTest, AnswersMatchTheirDescription) {
  AnswerCheck check(client);
  const std::string docs = "/api/customers/" + std::to_string(customer.id) + "/documents";
  auto full = upload(customer.id, {file_part("a", "image/png", "front.png"),
                                   field("doc_type", "id_front"), field("notes", "counter scan")});
  // Answers are filed under the route's template, not the concrete path, and judged together at
  // the end.
  check.add("POST", "/api/customers/{customer_id}/documents", full);
  auto bare = upload(customer.id, {file_part("b", "image/jpeg", std::nullopt)});
  check.add("POST", "/api/customers/{customer_id}/documents", bare);
  // Aged past the 30-day window set next, so the purge below turns this row into the one with
  // purged_at set.
  backdate(bare.json()["id"], 100);
  settings_repo::set_setting("id_retention_days", "30");
  check.add("GET", "/api/documents/security", client.get("/api/documents/security"));
  check.add("POST", "/api/documents/purge-expired", client.post("/api/documents/purge-expired"));
  keys.passphrase("answer key");
  check.add("POST", "/api/documents/encrypt-existing",
            client.post("/api/documents/encrypt-existing"));
  // Asked a second time because a key is now set and the purge has run, so the encryption and
  // purge fields differ from the first answer.
  check.add("GET", "/api/documents/security", client.get("/api/documents/security"));
  auto list = client.get(docs);
  ASSERT_EQ(list.json().size(), 2u);
  check.add("GET", "/api/customers/{customer_id}/documents", list);
  check.add("POST", "/api/customers/{customer_id}/dossier",
            client.post("/api/customers/" + std::to_string(customer.id) + "/dossier"));
  // The fixture's customer has no ID type or birth date; this one fills them in, so the dossier is
  // checked with those fields both null and set.
  const db::Customer known = committed(db::Customer{.first_name = "Eve",
                                                    .last_name = "Lane",
                                                    .address = "1 Main",
                                                    .city = "Flint",
                                                    .state = "MI",
                                                    .zip_code = "48502",
                                                    .date_of_birth = at("1980-05-05T00:00:00"),
                                                    .id_type = db::IDType::drivers_license,
                                                    .id_number = "D123",
                                                    .phone = "5551234567",
                                                    .email = "eve@example.com"});
  check.add("POST", "/api/customers/{customer_id}/dossier",
            client.post("/api/customers/" + std::to_string(known.id) + "/dossier"));
  check.expect_all_match();
}

TEST_F(DocumentsApiTest, DossierListsEveryDocumentAndIsAudited) {
  EXPECT_EQ(client.post("/api/customers/999999/dossier").status, 404);
  EXPECT_TRUE(events().empty());
  // Listing for an unknown customer gives an empty array, whereas the dossier route answers 404.
  EXPECT_EQ(client.get("/api/customers/999999/documents").json(), nlohmann::ordered_json::array());

  auto a = upload(customer.id, {file_part("a")}).json();
  upload(customer.id, {file_part("b"), field("doc_type", "back")});
  backdate(a["id"], 100);
  settings_repo::set_setting("id_retention_days", "30");
  client.post("/api/documents/purge-expired");

  auto r = client.post("/api/customers/" + std::to_string(customer.id) + "/dossier");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["customer"]["first_name"], "Dana");
  EXPECT_EQ(j["customer"]["id_type"], nullptr);
  EXPECT_EQ(j["customer"]["date_of_birth"], nullptr);
  ASSERT_EQ(j["documents"].size(), 2u);
  // Newest capture first: the "back" image leads, and the one aged 100 days follows although its
  // bytes are gone.
  EXPECT_EQ(j["documents"][0]["doc_type"], "back");
  EXPECT_NE(j["documents"][1]["purged_at"], nullptr);
  EXPECT_EQ(j["generated_by"], "Ada Admin");
  // The count covers listed documents, so the purged one is included: one kept and one purged give
  // 2.
  EXPECT_EQ(events()[0].detail, "Generated law-enforcement ID dossier for Dana Reyes (2 image(s))");
}

TEST_F(DocumentsApiTest, AdminRoutesRefuseOtherRoles) {
  for (auto role : {db::EmployeeRole::manager, db::EmployeeRole::associate}) {
    // A separate client keeps the admin's token on the fixture's own client untouched.
    TestClient other;
    other.with_token(make_signed_in(role).token);
    for (auto [method, path] : {std::pair{"GET", "/api/documents/security"},
                                std::pair{"POST", "/api/documents/encrypt-existing"},
                                std::pair{"POST", "/api/documents/purge-expired"}}) {
      auto r = other.send(method, path, std::nullopt);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.detail(), "Admin access required");
    }
    // The customer's document list is open to both roles; only the three routes above need an
    // admin.
    EXPECT_EQ(other.get("/api/customers/" + std::to_string(customer.id) + "/documents").status, 200);
  }
}

}  // namespace
}  // namespace corvance::testing
