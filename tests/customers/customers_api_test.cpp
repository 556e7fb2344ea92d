// The customer register routes through the whole HTTP application.
#include <gtest/gtest.h>

#include "customers/fixtures.h"
#include "db/repository/customer_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance {
namespace {

using namespace customers_test;

// Signs in two employees for each test: api_ carries the associate's token, while the manager's
// token is used only by a test that puts it on a client of its own. The kept employee ids are what
// the audit events are compared with.
class CustomersApi : public CustomersDb {
 protected:
  void SetUp() override {
    CustomersDb::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here.
    // Without this the sign-ins would run without the setup they need.
    if (IsSkipped()) return;
    clerk_ = sign_in(api_, EmployeeRole::associate, "Cat", "Clerk");
    manager_ = make_signed_in(EmployeeRole::manager, "Max", "Manager");
  }
  testing::SignedIn clerk_, manager_;
  TestClient api_;

  // Goes through send_raw because the body is a finished multipart text. form_headers() has to go
  // with it, since a multipart body can't be split without the boundary its header names.
  testing::TestResponse with_id(const std::vector<Part>& parts) const {
    return api_.send_raw("POST", "/api/customers/with-id", multipart(parts), form_headers());
  }
  // A file part that passes the image checks by default; a test overrides just the bytes or the
  // type it is about. A type of nullopt declares none, which the route reports as "unknown".
  static Part image(std::string bytes = "\xFF\xD8jpeg", std::optional<std::string> type = "image/jpeg") {
    return {"file", std::move(bytes), "id.jpg", std::move(type)};
  }
};

TEST_F(CustomersApi, RoutesAndTheirShapeChecks) {
  EXPECT_EQ(api_.get("/api/customers/walkin").json()["is_system"], true);
  // An empty q is still a q and finds nothing; only leaving the parameter out, as further down, is
  // a 422.
  EXPECT_EQ(api_.get("/api/customers/search?q=").json(), Json::array());
  EXPECT_EQ(api_.get("/api/customers/id-policy").json(), (Json{{"id_image_required", true}}));
  // Both words land on the route that takes a customer id and fail there as non-numbers. The fixed
  // names walkin, search and id-policy must therefore be matched ahead of that route.
  for (const char* path : {"/api/customers/abc", "/api/customers/scan-barcode"}) {
    auto r = api_.get(path);
    EXPECT_EQ(r.status, 422) << path;
    EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"path", "customer_id"})) << path;
  }
  auto r = api_.get("/api/customers/search");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"query", "q"}));
  EXPECT_EQ(r.json()["detail"][0]["type"], "missing");
  // A fresh client carries no token, unlike api_.
  EXPECT_EQ(TestClient().get("/api/customers").status, 401);
  EXPECT_EQ(api_.get("/api/customers/424242").detail(), "Customer not found");
}

TEST_F(CustomersApi, CreateFromJsonAppliesTheModelsDefaults) {
  auto r = api_.post("/api/customers", {{"first_name", "Ann"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"body", "last_name"}));

  r = api_.post("/api/customers", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"email", "a@b.c"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json c = r.json();
  // Compares the order of the keys as well as their names. "id" before "first_name" isn't
  // alphabetical, so Json has to keep the order of the response text.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "first_name", "last_name", "phone", "address", "city", "state",
                      "zip_code", "date_of_birth", "id_type", "id_number", "id_state", "is_banned",
                      "is_system", "is_vip", "email", "notes", "created_at", "sms_opt_out",
                      "sms_consent_at", "sms_consent_method", "sms_consent_by_id", "sms_blocked"}));
  // None of these three was sent, so they are the defaults. The email was sent, yet the answer has
  // null for it.
  EXPECT_EQ(c["state"], "MI");
  EXPECT_EQ(c["id_state"], "MI");
  EXPECT_EQ(c["id_type"], "drivers_license");
  EXPECT_EQ(c["email"], nullptr);
  EXPECT_EQ(c["is_banned"], false);
  EXPECT_EQ(c["sms_blocked"], "No phone number on file");

  // A null or empty value isn't a missing one: state stays null rather than becoming "MI", and an
  // empty id_type becomes null rather than "drivers_license". The date may leave out leading zeros
  // and comes back padded.
  c = api_.post("/api/customers", {{"first_name", "B"}, {"last_name", "C"}, {"state", nullptr},
                                   {"id_type", ""}, {"date_of_birth", "1990-1-5"}})
          .json();
  EXPECT_EQ(c["state"], nullptr);
  EXPECT_EQ(c["id_type"], nullptr);
  EXPECT_EQ(c["date_of_birth"], "1990-01-05");
  // An empty state is kept as it is here, whereas the with-id form turns it into "MI".
  EXPECT_EQ(api_.post("/api/customers", {{"first_name", "B"}, {"last_name", "C"}, {"state", ""}})
                .json()["state"],
            "");

  // Wrong body types, over-long values.
  EXPECT_EQ(api_.send_raw("POST", "/api/customers", R"({"first_name":"A","last_name":"B"})",
                          {{"Content-Type", "text/plain"}})
                .status,
            422);
  // The body breaks off after the comma, so it fails as JSON before any field is looked at.
  r = api_.send_raw("POST", "/api/customers", R"({"first_name":"A",)",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.json()["detail"][0]["type"], "json_invalid");
  EXPECT_EQ(api_.post("/api/customers", {{"first_name", "A"}, {"last_name", "B"}, {"state", "MIC"}})
                .status,
            422);
}

// Values of the right shape but with no valid meaning give 400 and a plain message, unlike the 422
// of a shape error.
TEST_F(CustomersApi, DateAndIdTypeParsing) {
  struct Case {
    std::string key, value;
    int status;
    std::string detail;
  };
  // The date must exist in the calendar: 29 February 2000 does, as 2000 is a leap year, and 30
  // February doesn't. Slashes, another order of parts, a trailing space and year 0 are all
  // refused, and ID types are case-sensitive.
  const std::vector<Case> cases = {
      {"date_of_birth", "1990-01-05", 200, ""},
      {"date_of_birth", "2000-02-29", 200, ""},
      {"date_of_birth", "1990-02-30", 400, "Invalid date format"},
      {"date_of_birth", "1990/01/05", 400, "Invalid date format"},
      {"date_of_birth", "05-01-1990", 400, "Invalid date format"},
      {"date_of_birth", "1990-01-05 ", 400, "Invalid date format"},
      {"date_of_birth", "0000-01-05", 400, "Invalid date format"},
      {"id_type", "passport", 200, ""},
      {"id_type", "Passport", 400, "Invalid ID type: Passport"},
  };
  // Three of the cases succeed, so the count must end at before + 3; a higher one would mean that
  // a refused request still wrote a row.
  const long long before = count("SELECT count(*) FROM customers");
  int created = 0;
  for (const auto& c : cases) {
    Json body = {{"first_name", "A"}, {"last_name", "B"}};
    body[c.key] = c.value;
    auto r = api_.post("/api/customers", body);
    EXPECT_EQ(r.status, c.status) << c.value;
    // EXPECT_EQ brings a complete if/else of its own, so the else below belongs to this if and
    // counts just the successes.
    if (c.status != 200) EXPECT_EQ(r.detail(), c.detail);
    else ++created;
  }
  EXPECT_EQ(count("SELECT count(*) FROM customers"), before + created);
}

TEST_F(CustomersApi, CreateWithIdImageEnforcesThePolicyBeforeWriting) {
  // Policy on (the default): an image is required, an empty one doesn't count.
  const std::vector<Part> names = {{"first_name", "Ann"}, {"last_name", "Lee"}};
  EXPECT_EQ(with_id(names).detail(), "An ID image is required to add a customer.");
  auto parts = names;
  // The file part is there but has zero bytes, which gets the same answer as no part at all.
  parts.push_back(image(""));
  EXPECT_EQ(with_id(parts).detail(), "An ID image is required to add a customer.");

  // Image type and size come first, then the policy, then the fields.
  struct Case {
    Part file;
    std::string detail;
  };
  // A type with a parameter is refused whole, not cut at the semicolon. The last file is 10 * 1024
  // * 1024 + 1 = 10485761 bytes, one over the limit.
  const std::vector<Case> refusals = {
      {image("gif", "image/gif"), "Unsupported ID image type: image/gif (use JPEG/PNG/WebP)."},
      {image("x", "image/png; charset=x"),
       "Unsupported ID image type: image/png; charset=x (use JPEG/PNG/WebP)."},
      {{"file", "x", "id.bin", std::nullopt}, "Unsupported ID image type: unknown (use JPEG/PNG/WebP)."},
      {image(std::string(10485761, 'x')), "ID image too large (max 10 MB)."},
  };
  // Every request also carries a bad date, so getting the image's message proves that the image is
  // checked before the date.
  for (const auto& c : refusals) {
    parts = names;
    parts.push_back({"date_of_birth", "bad"});
    parts.push_back(c.file);
    EXPECT_EQ(with_id(parts).detail(), c.detail);
  }
  // The same bad date without a file gets the policy's message; once a good image is added, the
  // date's own error finally shows.
  parts = names;
  parts.push_back({"date_of_birth", "bad"});
  EXPECT_EQ(with_id(parts).detail(), "An ID image is required to add a customer.");
  parts.push_back(image());
  EXPECT_EQ(with_id(parts).detail(), "Invalid date format");
  // Holds for all the refusals above together: none left a customer or a document behind.
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM customer_documents"), 0);

  // The largest image there may be, declared in capitals.
  parts = names;
  parts.push_back({"state", ""});
  parts.push_back({"id_type", ""});
  // Exactly 10 * 1024 * 1024 bytes still pass, so the limit is inclusive. The type is matched
  // without regard to case and stored in lower case. A run of 'x' is accepted as a PNG, so the
  // declared type decides, not the content.
  parts.push_back(image(std::string(10485760, 'x'), "IMAGE/PNG"));
  auto r = with_id(parts);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["state"], "MI");
  EXPECT_EQ(r.json()["id_type"], "drivers_license");
  const long long id = r.json()["id"];
  // Reads the row straight from the database, to see what was stored rather than what the route
  // answered.
  db::Session s;
  auto doc = s.exec("SELECT content_type, doc_type, byte_size, employee_id FROM customer_documents "
                    "WHERE customer_id = $1", id);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["content_type"].text(), "image/png");
  EXPECT_EQ(doc[0]["doc_type"].text(), "id_front");
  EXPECT_EQ(doc[0]["byte_size"].int64(), 10485760);
  EXPECT_EQ(doc[0]["employee_id"].int64(), clerk_.employee.id);
  auto events = audits("customer.create");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Created customer #" + std::to_string(id) + " with ID image");
  EXPECT_EQ(events[0].employee_id, clerk_.employee.id);
}

TEST_F(CustomersApi, CreateWithIdWithoutThePolicy) {
  settings_repo::set_setting("require_id_image", "false");
  // The route takes a URL-encoded form as well as a multipart one: %27 decodes to an apostrophe
  // and + to a space, giving "O'Lee Jr".
  auto r = api_.send_raw("POST", "/api/customers/with-id", "first_name=Ann&last_name=O%27Lee+Jr",
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["last_name"], "O'Lee Jr");
  // at(0) throws if no event was written, where [0] would read past the end. The three escaped
  // bytes are a dash in UTF-8.
  EXPECT_EQ(audits("customer.create").at(0).detail,
            "Created customer #" + std::to_string(r.json()["id"].get<long long>()) +
                " (no ID image \xE2\x80\x94 not required)");
  EXPECT_EQ(count("SELECT count(*) FROM customer_documents"), 0);

  // Shape errors: an empty name is a missing one; JSON is no form.
  r = with_id({{"first_name", ""}, {"last_name", "Lee"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"body", "first_name"}));
  // Nothing in a JSON body counts as a form field, so both names are reported missing, one error
  // each.
  r = api_.post("/api/customers/with-id", {{"first_name", "A"}, {"last_name", "B"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"].size(), 2u);
  // The JSON route ignores the policy and audits nothing.
  settings_repo::set_setting("require_id_image", "true");
  EXPECT_EQ(api_.post("/api/customers", {{"first_name", "A"}, {"last_name", "B"}}).status, 200);
  // The one event is from the URL-encoded create at the top of this test.
  EXPECT_EQ(audits("customer.create").size(), 1u);
}

TEST_F(CustomersApi, AFailedImageStoreRemovesTheNewCustomer) {
  // doc_type is wider than its column, so storing the image fails.
  auto r = with_id({{"first_name", "Ann"}, {"last_name", "Lee"}, {"doc_type", std::string(40, 'k')},
                    image()});
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 tests for a prefix; what follows it is the cause, whose wording isn't
  // pinned down.
  EXPECT_EQ(r.detail().rfind("Could not save the ID image: ", 0), 0u) << r.detail();
  // The image fails only when it is stored, so the customer has to be gone again by the time the
  // error is answered, and no creation may be audited.
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);
  EXPECT_TRUE(audits("customer.create").empty());
}

TEST_F(CustomersApi, ACustomerThatCantBeRemovedAfterAFailedImageIsSaidToExist) {
  // The image fails as above, and so does the removal that should follow.
  testing::run_sql(testing::test_database_url(),
                   "CREATE FUNCTION corvance_t_keep() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'kept'; END $$; "
                   "CREATE TRIGGER corvance_t_keep BEFORE DELETE ON customers "
                   "FOR EACH ROW EXECUTE FUNCTION corvance_t_keep()");
  auto r = with_id({{"first_name", "Ann"}, {"last_name", "Lee"}, {"doc_type", std::string(40, 'k')},
                    image()});
  // Not "try again": the clerk would add Ann twice.
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.has_header("Retry-After"));
  EXPECT_NE(r.detail().find("could not be removed again: look them up before adding them again."),
            std::string::npos)
      << r.detail();
  // Ann's row is still there, which is why the answer must say so.
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
}

TEST_F(CustomersApi, EditChangesOnlyWhatIsSent) {
  auto c = customer_repo::create_customer({.first_name = "Ann",
                                           .last_name = "Lee",
                                           .date_of_birth = at("1980-02-03T00:00:00"),
                                           .id_type = db::IDType::passport,
                                           .phone = "555"});
  // Sets the flag to true first, so that a null in the edit can be told apart from false. This
  // goes through the repository and leaves no audit event, as the check for none below relies on.
  customer_repo::update_customer(c.id, {{"is_vip", true}});
  const std::string path = "/api/customers/" + std::to_string(c.id);

  // Three edits that change nothing: an empty body, a blank date and ID type, and a null flag.
  // Each is a 200 that returns the customer as it was.
  for (const Json& body : {Json::object(), Json{{"date_of_birth", ""}, {"id_type", ""}},
                           Json{{"is_vip", nullptr}}}) {
    auto r = api_.patch(path, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["date_of_birth"], "1980-02-03");
    EXPECT_EQ(r.json()["is_vip"], true);
  }
  EXPECT_TRUE(audits("customer.update").empty());

  // The phone is valid but the date isn't, and the edit is refused as a whole: the phone is still
  // "555" afterwards.
  auto r = api_.patch(path, {{"phone", "777"}, {"date_of_birth", "03/04/1990"}});
  EXPECT_EQ(r.detail(), "Invalid date format");
  EXPECT_EQ(api_.patch(path, {{"id_type", "Passport"}}).detail(), "Invalid ID type: Passport");
  EXPECT_EQ(customer_repo::get_customer_by_id(c.id)->phone, "555");

  // Here an empty phone is a real change, unlike an empty date or ID type, and false is a value
  // where null was none.
  r = api_.patch(path, {{"phone", ""}, {"is_vip", false}, {"last_name", "Li"},
                        {"id_type", "drivers_license"}, {"is_banned", true}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["phone"], "");
  EXPECT_EQ(r.json()["is_vip"], false);
  EXPECT_EQ(r.json()["last_name"], "Li");
  EXPECT_EQ(r.json()["is_banned"], false);  // not a field of the edit
  auto events = audits("customer.update");
  ASSERT_EQ(events.size(), 1u);
  // The fields are listed in an order of the route's own, not the request's, which sent phone
  // first. The ignored is_banned isn't named.
  EXPECT_EQ(events[0].detail,
            "Edited customer #" + std::to_string(c.id) + ": last_name, id_type, is_vip, phone");
  EXPECT_EQ(events[0].employee_id, clerk_.employee.id);

  // The bad date would be a 400, so the 404 shows that the customer is looked up before the fields
  // are parsed.
  EXPECT_EQ(api_.patch("/api/customers/999999", {{"date_of_birth", "bad"}}).status, 404);
  // The walk-in is refused even for an empty edit, which on any other customer is a harmless 200.
  const auto walkin = customer_repo::get_or_create_walkin();
  EXPECT_EQ(api_.patch("/api/customers/" + std::to_string(walkin.id), Json::object()).detail(),
            "The walk-in / cash account can't be edited");
}

TEST_F(CustomersApi, BanNeedsAManagerAndIsAuditedEachTime) {
  auto c = customer("Ann", "Lee");
  const std::string path = "/api/customers/" + std::to_string(c.id) + "/ban";
  // The clerk gets 403 for an id that doesn't exist, so the role is checked before the lookup and
  // the answer doesn't tell whether there is such a customer.
  EXPECT_EQ(api_.post("/api/customers/999999/ban").status, 403);
  TestClient mgr;
  mgr.with_token(manager_.token);
  EXPECT_EQ(mgr.post("/api/customers/999999/ban").detail(), "Customer not found");
  EXPECT_EQ(mgr.post(path).json()["is_banned"], true);
  // Banning again succeeds and changes nothing, but it writes a second event, hence the two below.
  EXPECT_EQ(mgr.post(path).status, 200);
  auto events = audits("customer.ban");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "Banned customer #" + std::to_string(c.id));
  EXPECT_EQ(events[0].employee_id, manager_.employee.id);
  // Banned customers stay listed; the walk-in never is, but can be banned.
  EXPECT_EQ(api_.get("/api/customers").json().size(), 1u);
  const auto walkin = customer_repo::get_or_create_walkin();
  EXPECT_EQ(mgr.post("/api/customers/" + std::to_string(walkin.id) + "/ban").json()["is_banned"], true);
}

TEST_F(CustomersApi, IdStatusReportsFieldsImageAndPolicy) {
  // Type and number are both set, which is what has_id_fields needs.
  auto c = customer(db::Customer{.first_name = "Ann",
                                 .last_name = "Lee",
                                 .id_type = db::IDType::drivers_license,
                                 .id_number = "D1"});
  {
    db::Session s;
    // A document row with purged_at set must not count as an image, though it is an id_front and
    // still has a byte of data.
    s.exec("INSERT INTO customer_documents (customer_id, doc_type, content_type, image_data, "
           "encrypted, purged_at) VALUES ($1, 'id_front', 'image/png', '\\x00', false, now())",
           c.id);
    // Without the commit the insert would be rolled back and the route, reading in another
    // session, would report no image for the wrong reason.
    s.commit();
  }
  // "no" switches the policy off just as "false" does, and both routes below must agree on it.
  settings_repo::set_setting("require_id_image", "no");
  const std::string path = "/api/customers/" + std::to_string(c.id) + "/id-status";
  EXPECT_EQ(api_.get(path).json(),
            (Json{{"has_id_fields", true}, {"has_id_image", false}, {"id_image_required", false}}));
  EXPECT_EQ(api_.get("/api/customers/id-policy").json()["id_image_required"], false);
}

}  // namespace
}  // namespace corvance
