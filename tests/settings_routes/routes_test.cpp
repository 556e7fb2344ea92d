// The settings, first-run, audit and agreement routes through the whole
// middleware chain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../settings/helpers.h"
#include "api/routers/audit.h"
#include "api/routers/eula.h"
#include "db/repository/audit_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/backup/engine.h"
#include "support/answer_check.h"
#include "support/csv_records.h"
#include "support/test_client.h"
#include "support/scratch_dir.h"

namespace corvance {
namespace {

using testing::SettingsDbTest;
using testing::TestClient;
using Json = nlohmann::ordered_json;

// The fixture leaves the database and env_ to its base class and adds one helper, so a test that
// needs a manager, an associate or nobody signed in builds its own TestClient.
class RoutesTest : public SettingsDbTest {
 protected:
  // Signs in a new admin on each call and puts the token on a new client. A test that sends
  // several requests as one person keeps the returned client.
  TestClient admin() {
    TestClient c;
    c.with_token(testing::make_signed_in(db::EmployeeRole::admin).token);
    return c;
  }
};

TEST_F(RoutesTest, SettingsViewShowsDefaultsAndMasksTheGoldKey) {
  env_.set("GOLDAPI_KEY", "abcdefgh");
  auto r = admin().get("/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = r.json();
  // The exact count makes this fail when a field is added to or dropped from the view, so such a
  // change has to come through here too.
  EXPECT_EQ(v.size(), 36u);
  EXPECT_EQ(v.begin().key(), "shop_name");
  EXPECT_EQ(v["leads_hold_days"], 15);
  EXPECT_EQ(v["storage_fee_default"], 3.0);
  EXPECT_EQ(v["sales_tax_rate"], 0.06);
  EXPECT_EQ(v["printer_port"], 9100);
  EXPECT_EQ(v["drawer_auto_pop"], true);
  EXPECT_EQ(v["id_retention_days"], 0);
  EXPECT_EQ(v["firearm_ad_enabled"], false);
  EXPECT_EQ(v["goldapi_key_set"], true);
  // The mask is a fixed prefix plus the last four characters of the key, so abcdefgh ends in efgh.
  // The literal is split because e and f are hex digits and would otherwise be read as part of the
  // last escape.
  EXPECT_EQ(v["goldapi_key_masked"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "efgh");
  EXPECT_EQ(v["configured"], false);
  EXPECT_EQ(r.body.find("abcdefgh"), std::string::npos);

  // A three-character key has no four-character tail to show without giving all of it away, so the
  // view answers the word set.
  env_.set("GOLDAPI_KEY", "abc");
  EXPECT_EQ(admin().get("/api/settings").json()["goldapi_key_masked"], "set");

  // An unreadable environment value shows its fallback, never a 500.
  env_.set("LEADS_HOLD_DAYS", "lots");
  EXPECT_EQ(admin().get("/api/settings").json()["leads_hold_days"], 15);
}

TEST_F(RoutesTest, SettingsPatchSavesTypedValuesAndRefusesUnknownFields) {
  auto c = admin();
  auto r = c.patch("/api/settings", {{"drawer_auto_pop", false}, {"storage_fee_default", 4.5},
                                     {"shop_name", "Main"}, {"firearm_ad_enabled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["drawer_auto_pop"], false);
  EXPECT_EQ(r.json()["storage_fee_default"], 4.5);
  // Settings are stored as text, a boolean as False with a capital and 4.5 as sent. The accessor
  // below must understand the same spelling, or a saved switch would read as off.
  EXPECT_EQ(raw_setting("drawer_auto_pop"), "False");
  EXPECT_EQ(raw_setting("storage_fee_default"), "4.5");
  EXPECT_TRUE(settings_repo::firearm_ad_enabled());

  // Each body pairs a valid shop_name with one field the patch doesn't take, among them two that
  // the view itself shows. The check on shop_name further down proves that the valid half wasn't
  // saved either.
  for (const char* field : {"configured", "goldapi_key_set", "sms_enabled"}) {
    auto bad = c.patch("/api/settings", {{"shop_name", "Other"}, {field, true}});
    EXPECT_EQ(bad.status, 422) << field;
  }
  EXPECT_EQ(c.patch("/api/settings", {{"leads_hold_days", "many"}}).status, 422);
  EXPECT_EQ(raw_setting("shop_name"), "Main");

  // A GoldAPI key without an at-rest key: 400 and nothing saved.
  auto enc = c.patch("/api/settings", {{"goldapi_key", "k123456"}, {"shop_name", "Changed"}});
  EXPECT_EQ(enc.status, 400);
  EXPECT_EQ(enc.detail(), "Encryption is not configured (set DOC_ENCRYPTION_KEY or DOC_KEY_FILE).");
  EXPECT_EQ(raw_setting("shop_name"), "Main");

  // Guards.
  TestClient manager;
  manager.with_token(testing::make_signed_in(db::EmployeeRole::manager).token);
  EXPECT_EQ(manager.get("/api/settings").status, 403);
  EXPECT_EQ(TestClient().get("/api/settings").status, 401);
}

// Fees and rates are kept exactly as sent and shown back the same, or
// refused whole when no loan or sale could use them or when a JSON number
// could not carry them back exactly.
TEST_F(RoutesTest, SettingsFeesAndRatesAreStoredExactlyOrRefused) {
  auto c = admin();
  // One row of the table. sent goes into the body unchanged, quotes included when it is a JSON
  // string, and stored is compared with the saved text. status and detail are read just for
  // refused rows, since an accepted row must answer 200.
  struct Case {
    std::string field;
    std::string sent;  // the JSON value as the client writes it
    std::string stored;  // empty: refused
    int status = 200;
    std::string detail = "";
  };
  const std::string too_large = "Amounts must be below $100,000,000.00.";
  const std::string interest = "Interest rates must be from 0 to below 10 (0.03 is 3% a month).";
  const std::string tax = "The sales-tax rate must be from 0 to 1 (0.06 is 6%).";
  // Rows run in order against one database, and accepted ones leave their value for the checks
  // after the loop. Pairs sit on the edges: 99999999.99 passes and 100000000 doesn't, a tax of 1
  // passes and 1.0001 doesn't. A quoted 1e999999 reaches the amount rule and gets 400, while a
  // bare 1e999 is beyond a double and gets 422.
  const Case cases[] = {
      {"storage_fee_default", "12.345", "12.345"},
      {"storage_fee_vehicle", "0.30000000000000004", "0.30000000000000004"},
      {"storage_fee_vehicle", "\"7.10\"", "7.10"},
      {"storage_fee_default", "99999999.99", "99999999.99"},
      {"interest_rate_default", "0.0275", "0.0275"},
      {"interest_rate_vehicle", "9.9999", "9.9999"},
      {"sales_tax_rate", "0", "0"},
      {"sales_tax_rate", "1", "1"},
      {"sales_tax_rate", "0.0825", "0.0825"},
      {"storage_fee_default", "100000000", "", 400, too_large},
      {"storage_fee_default", "1e300", "", 400, too_large},
      {"storage_fee_default", "\"1e999999\"", "", 400, too_large},
      {"storage_fee_default", "-0.01", "", 400, "Storage fees can't be negative."},
      {"interest_rate_default", "10", "", 400, interest},
      {"interest_rate_vehicle", "-0.03", "", 400, interest},
      {"sales_tax_rate", "1.0001", "", 400, tax},
      {"sales_tax_rate", "\"0.06000000000000000000001\"", "", 400,
       "sales_tax_rate has more digits than can be kept exactly."},
      {"sales_tax_rate", "1e999", "", 422},
      {"sales_tax_rate", "\"six\"", "", 422},
  };
  for (const auto& k : cases) {
    // The body is put together as text because a Json value would turn the number into a double
    // and print it its own way before it was sent. For the first row it is {"shop_name":
    // "Changed", "storage_fee_default": 12.345}.
    const std::string body = "{\"shop_name\": \"Changed\", \"" + k.field + "\": " + k.sent + "}";
    const std::string before = raw_setting(k.field).value_or("(none)");
    auto r = c.send_raw("PATCH", "/api/settings", body, {{"Content-Type", "application/json"}});
    if (k.stored.empty()) {
      EXPECT_EQ(r.status, k.status) << body << " -> " << r.body;
      if (!k.detail.empty()) {
        EXPECT_EQ(r.detail(), k.detail) << body;
      }
      EXPECT_EQ(raw_setting(k.field).value_or("(none)"), before) << body;
      // shop_name travels in the same body, so it shows whether a refused request was dropped
      // whole. This holds only because each accepted row puts the name back to Main at the end of
      // its turn.
      EXPECT_NE(raw_setting("shop_name"), "Changed") << body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_EQ(raw_setting(k.field), k.stored) << body;
    // Shown back as the same number, and read by the accessors as the same decimal.
    const std::string shown = Json::parse(r.body)[k.field].dump();
    // Compared as decimals and not as text, because a JSON number drops a trailing zero: 7.10 is
    // stored with it and shown as 7.1.
    EXPECT_EQ(Decimal(shown), Decimal(k.stored)) << body << " shown as " << shown;
    EXPECT_EQ(c.get("/api/settings").json()[k.field].dump(), shown);
    c.patch("/api/settings", {{"shop_name", "Main"}});
  }
  EXPECT_EQ(settings_repo::sales_tax_rate(), Decimal("0.0825"));
  EXPECT_EQ(settings_repo::storage_fee_vehicle(), Decimal("7.10"));
}

TEST_F(RoutesTest, LoanNumberMovesForwardOnlyAndIsAudited) {
  auto c = admin();
  {
    db::Session s;
    // With false as its third argument setval marks 1 as not yet used, so the next loan gets 1.
    // With true, the next would be 2.
    s.exec("SELECT setval('loans_id_seq', 1, false)");
    s.commit();
  }
  auto st = c.get("/api/settings/loan-number");
  ASSERT_EQ(st.status, 200) << st.body;
  // Comparing two ordered_json objects also compares the order of their keys, so the expected
  // fields are listed as the route answers them.
  EXPECT_EQ(st.json(), (Json{{"max_loan_id", 0}, {"next_loan_number", 1}, {"loan_count", 0}}));

  EXPECT_EQ(c.post("/api/settings/loan-number", {{"start", 0}}).detail(), "Loan numbers start at 1.");
  EXPECT_EQ(c.post("/api/settings/loan-number", {{"start", "x"}}).status, 422);
  // The unknown extra is ignored here, unlike in the settings patch, which refuses fields it
  // doesn't know.
  auto ok = c.post("/api/settings/loan-number", {{"start", 1000}, {"extra", 1}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["next_loan_number"], 1000);
  auto events = audit_repo::list_events({.action_prefix = "settings.loan_number"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "next loan number set to 1000");
}

TEST_F(RoutesTest, SetupChecksItsInputThenCreatesTheFirstAdminOnce) {
  TestClient c;
  auto status = c.get("/api/settings/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json(), (Json{{"needs_setup", true}, {"configured", false}}));

  // A valid body that the rows below spoil one field at a time. The spaces around the names are
  // there to be trimmed, as the checks on Ann and Lee show later.
  Json base{{"admin_first", " Ann "}, {"admin_last", "Lee "}, {"admin_pin", "1234"}};
  struct Case {
    const char* field;
    Json value;
    int status;
    const char* detail;
  };
  // The value replaces or adds one field of base, so the refusal can come from that field alone. A
  // null detail means the text isn't checked. The PIN of a space and 123 has four characters but
  // is refused, and 1234 as a number is a type error with 422.
  const Case cases[] = {
      {"admin_first", "   ", 400, "Admin first and last name are required."},
      {"admin_pin", "123", 400, "Admin PIN must be exactly 4 digits."},
      {"admin_pin", "12a4", 400, "Admin PIN must be exactly 4 digits."},
      {"admin_pin", " 123", 400, "Admin PIN must be exactly 4 digits."},
      {"admin_pin", 1234, 422, nullptr},
      {"goldapi_key", "gold", 400, "Encryption is not configured (set DOC_ENCRYPTION_KEY or DOC_KEY_FILE)."},
  };
  for (const auto& k : cases) {
    Json body = base;
    body[k.field] = k.value;
    auto r = c.post("/api/settings/setup", body);
    EXPECT_EQ(r.status, k.status) << k.field << " " << k.value;
    if (k.detail) {
      EXPECT_EQ(r.detail(), k.detail);
    }
  }
  // No refused attempt may leave an admin behind, the one with the GoldAPI key included, whose
  // names and PIN were all valid.
  EXPECT_EQ(c.get("/api/settings/status").json()["needs_setup"], true);

  Json body = base;
  // Eight bytes but four characters, so the PIN's length has to be counted in characters.
  body["admin_pin"] = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4";  // Arabic-Indic digits
  body["shop_name"] = "Main Street Pawn";
  auto r = c.post("/api/settings/setup", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["employee"]["first_name"], "Ann");
  EXPECT_EQ(j["employee"]["last_name"], "Lee");
  EXPECT_EQ(j["employee"]["role"], "admin");
  EXPECT_EQ(raw_setting("shop_address"), "");
  EXPECT_TRUE(settings_repo::is_configured());
  TestClient signed_in;
  signed_in.with_token(j["token"].get<std::string>());
  EXPECT_EQ(signed_in.get("/api/settings").status, 200);

  base["shop_name"] = "Second";
  auto again = c.post("/api/settings/setup", base);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.detail(), "Setup has already been completed.");
  EXPECT_EQ(raw_setting("shop_name"), "Main Street Pawn");
}

// Builds a form body with one part named file. The boundary XyZ must match the one in kForm, and
// the CRLF before the closing boundary belongs to the delimiter, not to the content. Neither
// argument is escaped: a quote in the name, or a line starting with --XyZ in the content, would
// break the form.
std::string multipart(const std::string& filename, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}
const testing::HeaderList kForm = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

TEST_F(RoutesTest, FirstRunRestoreRefusesBadFilesAndRunsOnlyBeforeSetup) {
  TestClient c;
  EXPECT_EQ(c.send_raw("POST", "/api/settings/first-run-restore", "--XyZ--\r\n", kForm).status, 422);

  auto not_backup = c.send_raw("POST", "/api/settings/first-run-restore", multipart("x.sql", "hello"), kForm);
  // A file that is turned down still answers 200, and the caller has to read restored and reason
  // to learn what happened.
  ASSERT_EQ(not_backup.status, 200) << not_backup.body;
  EXPECT_EQ(not_backup.json(),
            (Json{{"restored", false},
                  {"reason", "File does not look like a backup made by this software \xE2\x80\x94 refusing to restore."}}));

  // A shell escape never reaches psql.
  std::string evil = "-- PostgreSQL database dump\nSELECT 1;\n\\! touch /tmp/corvance_pwned\n";
  // The text opens with a dump's usual heading, so the reason has to name the \! line rather than
  // say that the file isn't a backup.
  auto r = c.send_raw("POST", "/api/settings/first-run-restore", multipart("evil.sql", evil), kForm);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["restored"], false);
  EXPECT_NE(r.json()["reason"].get<std::string>().find("\\!"), std::string::npos);
  EXPECT_FALSE(r.json().contains("needs_setup"));
  EXPECT_EQ(count_audit("backup.restore_first_run"), 0);

  // An associate is enough to close the wizard; no admin is needed. The same upload that got 200
  // above now gets 403, so this check comes before the file is judged.
  testing::make_signed_in(db::EmployeeRole::associate);
  auto late = c.send_raw("POST", "/api/settings/first-run-restore", multipart("x.sql", "hello"), kForm);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.detail(), "This computer is already set up. Restore from the Backups page instead.");
}

// A real dump of this shop's database, taken by the backup engine, goes back
// in through the first-run wizard.
TEST_F(RoutesTest, FirstRunRestoreLoadsARealBackup) {
  namespace fs = std::filesystem;
  const fs::path dir = corvance::testing::fresh_scratch_dir("firstrun");
  backup_engine::set_backup_dir((dir / "backups").string());
  // The backup directory is set for the whole process, so it has to be put back for later tests. A
  // destructor does it because a failed ASSERT leaves the test body early, and the error_code
  // overload keeps remove_all from throwing there.
  struct Reset {
    fs::path dir;
    ~Reset() {
      backup_engine::set_backup_dir(std::nullopt);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } reset{dir};

  // The owner signs in before the backup is taken, so the dump holds this employee and the token
  // can be tried again after the restore.
  auto owner = testing::make_signed_in(db::EmployeeRole::admin, "Olga", "Owner");
  settings_repo::set_setting("shop_name", "Harbor Pawn");
  // Backslash, quotes, apostrophe and tab are characters that SQL or the dump's own format may
  // have to escape, so this text would show damage from a faulty round trip.
  audit_repo::record({.action = "customer.update", .detail = "it's \\ \"quoted\"\ttabbed"});
  const auto backup = backup_engine::create_backup();
  std::ifstream in(fs::path(backup_engine::backup_dir()) / backup.filename, std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(dump.empty());

  // The replacement machine: no staff, no settings.
  testing::reset_tables();
  TestClient c;
  auto r = c.send_raw("POST", "/api/settings/first-run-restore", multipart(backup.filename, dump), kForm);
  ASSERT_EQ(r.status, 200) << r.body;
  Json res = r.json();
  ASSERT_EQ(res["restored"], true) << r.body;
  EXPECT_EQ(res["needs_setup"], false);
  EXPECT_EQ(res["id_images"]["status"], "unknown");
  const std::string undo = res["safety_backup"];
  EXPECT_TRUE(fs::exists(fs::path(backup_engine::backup_dir()) / undo));

  EXPECT_EQ(settings_repo::get_setting("shop_name"), "Harbor Pawn");
  EXPECT_EQ(count_audit("customer.update"), 1);
  db::Session s;
  EXPECT_EQ(s.exec("SELECT detail FROM audit_log WHERE action = 'customer.update'")[0][0].str(),
            "it's \\ \"quoted\"\ttabbed");
  // This event has to be in the tables as they stand after the load. Nobody was signed in, so
  // employee_id is null and the detail says in words who acted.
  auto ev = s.exec("SELECT employee_id, entity_type, detail FROM audit_log WHERE action = $1",
                   "backup.restore_first_run");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0][0].is_null());
  EXPECT_EQ(ev[0][1].str(), "backup");
  EXPECT_EQ(ev[0][2].str(), "First-run setup (no staff yet) restored live DB from uploaded file " +
                                backup.filename + " (undo point: " + undo + ")");
  // Ends the reading transaction, so its locks on audit_log don't last into the requests below.
  s.rollback();

  // The old staff sign in again; the wizard is shut.
  TestClient staff;
  // The token dates from before the tables were emptied. It works again because the restored dump
  // brings the owner's account back.
  staff.with_token(owner.token);
  EXPECT_EQ(staff.get("/api/settings").status, 200);
  EXPECT_EQ(c.get("/api/settings/status").json()["needs_setup"], false);
  EXPECT_EQ(c.send_raw("POST", "/api/settings/first-run-restore", multipart(backup.filename, dump), kForm).status,
            403);
}

TEST_F(RoutesTest, AuditListFiltersAndExportEscapesAndAuditsItself) {
  auto manager_who = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  TestClient c;
  c.with_token(manager_who.token);
  // Entity id 0 has to come out as 0 and not as an empty cell, and the detail holds quotes, a
  // comma and a line break, so its cell must be quoted.
  audit_repo::record({.action = "customer.update", .entity_type = "customer", .entity_id = 0,
                      .detail = "name \"Bo\", then\nmore"});
  audit_repo::record({.action = "settings.sms"});

  auto list = c.get("/api/audit?action_prefix=customer.&limit=5000");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["employee_name"], "system");
  EXPECT_EQ(c.get("/api/audit?start=2024-13-01").status, 422);
  EXPECT_EQ(c.get("/api/audit?start=2030-01-02&end=2030-01-01").json(), Json::array());

  auto csv = c.get("/api/audit/export.csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_EQ(csv.header("Content-Disposition").rfind("attachment; filename=\"audit-log-", 0), 0u);
  // The times can't be known beforehand, so they are cut out of the answer itself and the rest is
  // fixed text. The first piece runs from just after the header's line end to ,system,settings.sms
  // and the second from the end of that row to ,system,customer.update. Rows come newest first.
  EXPECT_EQ(csv.body,
            "occurred_at,employee,action,entity_type,entity_id,detail,ip_address\r\n" +
                csv.body.substr(csv.body.find("\r\n") + 2, csv.body.find(",system,settings.sms") -
                                                               csv.body.find("\r\n") - 2) +
                ",system,settings.sms,,,,\r\n" +
                csv.body.substr(csv.body.find("\r\n", csv.body.find("settings.sms")) + 2,
                                csv.body.find(",system,customer.update") -
                                    csv.body.find("\r\n", csv.body.find("settings.sms")) - 2) +
                ",system,customer.update,customer,0,\"name \"\"Bo\"\", then\nmore\",\r\n");
  auto exported = audit_repo::list_events({.action_prefix = "audit.export"});
  ASSERT_EQ(exported.size(), 1u);
  // The export's own event isn't among the rows it counts, so the detail says 2 and not 3.
  EXPECT_EQ(exported[0].detail, "Exported 2 audit rows");
  EXPECT_EQ(exported[0].employee_id, manager_who.employee.id);

  // The next export starts with the previous export's own event.
  auto second = c.get("/api/audit/export.csv?action_prefix=audit.");
  EXPECT_NE(second.body.find("Mia Ng,audit.export,audit_log,,Exported 2 audit rows"), std::string::npos);
  EXPECT_EQ(audit_repo::list_events({.action_prefix = "audit.export"})[0].detail,
            "Exported 1 audit rows (action_prefix=audit.)");

  TestClient associate;
  associate.with_token(testing::make_signed_in(db::EmployeeRole::associate).token);
  EXPECT_EQ(associate.get("/api/audit/export.csv").status, 403);
  EXPECT_EQ(count_audit("audit.export"), 2);
}

// The export's cells are the list's values: entity ids bare numbers, a
// text that a spreadsheet would run guarded; the file comes with its
// length, and HEAD answers its head alone.
TEST_F(RoutesTest, AuditExportCellsAreTheListsValues) {
  TestClient c;
  c.with_token(testing::make_signed_in(db::EmployeeRole::manager).token);
  // The ids test 0 against an empty cell and a long number against digit grouping. Details such as
  // -7 days start with a character that needs the guard.
  for (long long id : {0LL, 7LL, 123456789LL})
    audit_repo::record({.action = "loan.renew", .entity_type = "loan", .entity_id = id,
                        .detail = "-" + std::to_string(id) + " days", .ip_address = "10.0.0.1"});
  audit_repo::record({.action = "loan.note", .detail = "=HYPERLINK(\"x\")"});

  // The loan. prefix keeps the export's own audit.export events out, so the list, the export and
  // the HEAD request below all see the same four rows.
  const Json list = c.get("/api/audit?action_prefix=loan.").json();
  auto csv = c.get("/api/audit/export.csv?action_prefix=loan.");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_FALSE(csv.has_header("Transfer-Encoding"));
  EXPECT_EQ(csv.header("Content-Length"), std::to_string(csv.body.size()));
  const auto rows = testing::csv_records(csv.body);
  ASSERT_EQ(rows.size(), list.size() + 1);
  ASSERT_EQ(list.size(), 4u);
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // Restates the guard independently of the router: a text starting with =, +, - or @ gets an
  // apostrophe in front, so -7 days becomes '-7 days. An empty text stays empty.
  auto guarded = [&](const Json& v) {
    const std::string t = text(v);
    return !t.empty() && std::string_view("=+-@").find(t[0]) != std::string_view::npos ? "'" + t : t;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    EXPECT_EQ(rows[i + 1], (testing::CsvRecord{text(e["occurred_at"]), text(e["employee_name"]), text(e["action"]),
                                               text(e["entity_type"]),
                                               e["entity_id"].is_null() ? "" : std::to_string(e["entity_id"].get<long long>()),
                                               guarded(e["detail"]), text(e["ip_address"])}))
        << i;
  }

  auto head = c.head("/api/audit/export.csv?action_prefix=loan.");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(csv.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  using api::routers::audit::csv_field;
  EXPECT_EQ(csv_field("plain text"), "plain text");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  // A quote is doubled and the whole field wrapped: say "hi" becomes "say ""hi""".
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("line\r\nbreak"), "\"line\r\nbreak\"");
}

TEST(EulaText, CutsPartOneAndDropsNotes) {
  using api::routers::eula::_extract_display_text;
  // PART 1 starts the text, though indented and after a PART 2 heading. A note is dropped with the
  // quoted lines that follow it, and a blank line ends it, so > kept quote stays. PART 10 doesn't
  // end the text, and the trailing rules and blanks go.
  EXPECT_EQ(_extract_display_text("## PART 2 early\n  ## PART 1 Terms\nA\n> NOTE: internal\n> more\nB\n"
                                  "> NOTE: x\n\n> kept quote\n## PART 10\nC\n---\n\n  ---  \n\n"),
            "A\nB\n\n> kept quote\n## PART 10\nC");
  EXPECT_EQ(_extract_display_text("## PART 1\nX\n## PART 2\nY"), "X");
  // Matching is exact: without a PART 1 in capitals the whole text comes back, >NOTE without a
  // space isn't a note, and four dashes aren't a rule.
  EXPECT_EQ(_extract_display_text("## part 1\nX\n>NOTE: not a note\n----"), "## part 1\nX\n>NOTE: not a note\n----");
  EXPECT_EQ(_extract_display_text("## PART 1\n> NOTE: only\n\n"), "");
  EXPECT_EQ(api::routers::eula::to_plaintext("### Title\n> **Bold** words\n>> two\n   \n"),
            "Title\nBold words\n>> two");
  EXPECT_EQ(api::routers::eula::to_plaintext(std::nullopt), "");
}

TEST_F(RoutesTest, EulaAcceptanceIsRecordedWithHashAndAccepter) {
  TestClient c;
  auto st = c.get("/api/eula/status");
  ASSERT_EQ(st.status, 200) << st.body;
  Json s = st.json();
  EXPECT_EQ(s["version"], "beta-2026-10");
  EXPECT_EQ(s["accepted"], false);
  EXPECT_EQ(s["content_hash"], api::routers::eula::_content_hash(s["text"].get<std::string>()));
  EXPECT_EQ(s["content_hash"].get<std::string>().size(), 12u);

  // The version is checked before the consent, so an old version with agreed false gets 409 and
  // not 400.
  EXPECT_EQ(c.post("/api/eula/accept", {{"version", "old"}, {"agreed", false}}).status, 409);
  auto no = c.post("/api/eula/accept", {{"version", "beta-2026-10"}, {"agreed", false}});
  EXPECT_EQ(no.status, 400);
  EXPECT_EQ(no.detail(), "You must agree to the terms to continue.");
  EXPECT_EQ(c.post("/api/eula/accept", Json::object()).status, 422);
  EXPECT_FALSE(has_row("eula_accepted_version"));

  // agreed is left out here and counts as given, so a client has to send false to decline.
  auto ok = c.post("/api/eula/accept", {{"version", "beta-2026-10"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["accepted"], true);
  EXPECT_NE(ok.json()["accepted_at"].get<std::string>().find("+00:00"), std::string::npos);
  auto who = testing::make_signed_in(db::EmployeeRole::associate);
  c.with_token(who.token).post("/api/eula/accept", {{"version", "beta-2026-10"}});
  auto events = audit_repo::list_events({.action_prefix = "eula.accept"});
  ASSERT_EQ(events.size(), 2u);
  std::string hash = s["content_hash"];
  // Newest first: events[1] is the acceptance without a token and events[0] the associate's. The
  // hash ties each record to the text that was shown.
  EXPECT_EQ(events[1].detail, "Accepted EULA beta-2026-10 (content " + hash + ") by first-run (pre-admin)");
  EXPECT_EQ(events[0].detail,
            "Accepted EULA beta-2026-10 (content " + hash + ") by employee #" + std::to_string(who.employee.id));
  EXPECT_EQ(events[0].employee_id, who.employee.id);
}

// Every answer of these routers as described: the settings page fresh and
// after a save, the loan number, the set-up before and after, the audit
// trail, and the agreement before and after it is accepted.
TEST_F(RoutesTest, AnswersMatchTheirDescribedSchemas) {
  // The order of requests matters: the first status and the agreement must be asked for before
  // set-up and acceptance change them, and the set-up answer supplies the token for the admin
  // routes.
  TestClient anyone;
  testing::AnswerCheck check(anyone);
  check.add("GET", "/api/settings/status", anyone.get("/api/settings/status"));
  check.add("GET", "/api/eula/status", anyone.get("/api/eula/status"));
  check.add("POST", "/api/eula/accept", anyone.post("/api/eula/accept", {{"version", "beta-2026-10"}}));
  auto setup = anyone.post("/api/settings/setup", {{"admin_first", "Ann"}, {"admin_last", "Lee"}, {"admin_pin", "1234"}});
  check.add("POST", "/api/settings/setup", setup);
  TestClient c;
  c.with_token(setup.json()["token"].get<std::string>());
  check.add("GET", "/api/settings/status", anyone.get("/api/settings/status"));
  check.add("GET", "/api/settings", c.get("/api/settings"));
  check.add("PATCH", "/api/settings", c.patch("/api/settings", {{"storage_fee_default", 4.25}, {"printer_port", 9101}}));
  check.add("GET", "/api/settings/loan-number", c.get("/api/settings/loan-number"));
  check.add("POST", "/api/settings/loan-number", c.post("/api/settings/loan-number", {{"start", 5000}}));
  audit_repo::record({.action = "settings.sms"});
  check.add("GET", "/api/audit", c.get("/api/audit"));
  check.expect_all_match();

  // The audit list's limit is described with the default it takes.
  bool described = false;
  // described stays false both when limit isn't among the parameters and when its default isn't
  // 200.
  for (const auto& p : check.description()["paths"]["/api/audit"]["get"]["parameters"])
    if (p["name"] == "limit") described = p["schema"]["default"] == 200;
  EXPECT_TRUE(described);
}

}  // namespace
}  // namespace corvance
