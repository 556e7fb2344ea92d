// The /api/leads routes: guards and request shapes, the pool, preview and
// CSV report, the ledger routes, and the service routes against the fake.
#include <gtest/gtest.h>

#include <fstream>

#include "db/repository/leads_repo.h"
#include "fixtures.h"
#include "integrations/leads/soap_client.h"
#include "support/answer_check.h"
#include "support/csv_records.h"
#include "support/route_case.h"
#include "support/test_client.h"

namespace corvance::leads_test {
namespace {

using db::EmployeeRole;
using db::TransactionType;
using testing::RouteCase;
using testing::TestClient;

class LeadsRoutes : public LeadsDb {
 protected:
  void SetUp() override {
    LeadsDb::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be checked again
    // here before signing in, which needs the database.
    if (IsSkipped()) return;
    // From here on c_ sends the manager's token, so requests through it act as a manager. The
    // signed-in record is kept because audit entries are compared with its employee id.
    manager_ = testing::sign_in(c_, EmployeeRole::manager, "Mo", "Manager");
  }
  // Gives a separate client for the role, so c_ keeps its manager sign-in while a test also acts
  // as an associate or an admin.
  TestClient as(EmployeeRole role) const {
    TestClient t;
    t.with_token(testing::make_signed_in(role).token);
    return t;
  }
  // Asks the count route itself, so each use also checks that route against the pool the test has
  // built.
  long long unreported_count() const { return c_.get("/api/leads/unreported/count").json()["count"]; }

  TestClient c_;
  testing::SignedIn manager_;
};

TEST_F(LeadsRoutes, GuardsAndRequestShapes) {
  TestClient anonymous;
  const TestClient associate = as(EmployeeRole::associate);
  const TestClient manager = c_;
  // Each row gives client, method, path, body, expected status and expected detail. The clients
  // are held by pointer and must outlive the loop. Report 1 does not exist, yet an associate
  // confirming it gets 403: the role is checked before the report is looked up. The connection
  // test refuses a manager too, while the malformed submit bodies get 422 from an associate, so
  // that route has no manager guard in front.
  const std::vector<RouteCase> cases = {
      {&anonymous, "GET", "/api/leads", nullptr, 401, "Not authenticated"},
      {&anonymous, "GET", "/api/leads/preview", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/generate", nullptr, 401, "Not authenticated"},
      {&anonymous, "GET", "/api/leads/unreported", nullptr, 401, "Not authenticated"},
      {&anonymous, "GET", "/api/leads/unreported/count", nullptr, 401, "Not authenticated"},
      {&anonymous, "GET", "/api/leads/1/download", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/1/submitted", nullptr, 401, "Not authenticated"},
      {&anonymous, "GET", "/api/leads/connection", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/connection/test", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/submit", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/no-transaction-day", nullptr, 401, "Not authenticated"},
      {&anonymous, "POST", "/api/leads/do-not-buy-check", {{"customer_id", 1}}, 401, "Not authenticated"},
      {&associate, "POST", "/api/leads/generate", nullptr, 403, "Manager or admin access required"},
      {&associate, "POST", "/api/leads/1/submitted", nullptr, 403, "Manager or admin access required"},
      {&associate, "POST", "/api/leads/connection/test", nullptr, 403, "Admin access required"},
      {&manager, "POST", "/api/leads/connection/test", nullptr, 403, "Admin access required"},
      {&associate, "POST", "/api/leads/do-not-buy-check", Json::object(), 422, ""},
      {&associate, "POST", "/api/leads/do-not-buy-check", {{"customer_id", "abc"}}, 422, ""},
      {&associate, "POST", "/api/leads/submit", {{"transaction_ids", "1"}}, 422, ""},
      {&associate, "POST", "/api/leads/submit", {{"transaction_ids", {1, "a"}}}, 422, ""},
      {&associate, "POST", "/api/leads/no-transaction-day", {{"date", 5}}, 422, ""},
      {&manager, "POST", "/api/leads/1/submitted", {{"notes", 5}}, 422, ""},
      {&associate, "GET", "/api/leads/abc/download", nullptr, 422, ""},
      {&associate, "GET", "/api/leads/preview?date=01/05/2024", nullptr, 400, "Invalid date. Use YYYY-MM-DD."},
  };
  for (const auto& c : cases) testing::expect_route(c);
  // A refused request must stop before it has any effect: no audit entry for a login test and no
  // call to the service.
  EXPECT_TRUE(audits("leads.api.test").empty());
  EXPECT_EQ(fake_.calls(), 0u);
}

// ---- pool, preview, CSV report and ledger

TEST_F(LeadsRoutes, PreviewReadsOneStoredDayAndItsDateParameter) {
  auto tv = item({.description = "TV", .serial_number = "S-1"});
  // The last second of the day is in; the pawn at the next midnight and the sale at noon are out,
  // which leaves a count of two.
  auto a = txn(TransactionType::buy, "2024-01-05 23:59:59.9", "125.50", "T-1", tv.id);
  txn(TransactionType::pawn, "2024-01-06 00:00:00");
  txn(TransactionType::sale, "2024-01-05 12:00:00");
  auto orphan = txn(TransactionType::pawn, "2024-01-05 08:00:00");
  forget("items", orphan.item_id);

  // Month and day may come without leading zeros; the answer repeats the date in its full form.
  auto r = c_.get("/api/leads/preview?date=2024-1-5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["date"], "2024-01-05");
  EXPECT_EQ(r.json()["count"], 2);
  // The orphan was stored later but happened earlier, so it comes first. With its item row gone,
  // the item's name falls back to the number, as in "#17" for item 17, and the serial number is
  // null.
  EXPECT_EQ(r.json()["transactions"][0],
            (Json{{"id", orphan.id},
                  {"date", "2024-01-05"},
                  {"time", "08:00:00"},
                  {"type", "pawn"},
                  {"ticket_id", nullptr},
                  {"customer", "Lee, Ann"},
                  {"item", "#" + std::to_string(orphan.item_id)},
                  {"serial_number", nullptr},
                  {"amount", 100.0}}));
  // The time is cut to whole seconds, so 23:59:59.9 does not round up into the next day.
  EXPECT_EQ(r.json()["transactions"][1],
            (Json{{"id", a.id},
                  {"date", "2024-01-05"},
                  {"time", "23:59:59"},
                  {"type", "buy"},
                  {"ticket_id", "T-1"},
                  {"customer", "Lee, Ann"},
                  {"item", "TV"},
                  {"serial_number", "S-1"},
                  {"amount", 125.5}}));

  // A missing date and an empty one both mean today by the shop's local calendar, not by UTC.
  for (const char* q : {"", "?date="}) {
    auto today = c_.get(std::string("/api/leads/preview") + q);
    EXPECT_EQ(today.json()["date"], to_iso(local_today())) << q;
  }
  // The text must be a real calendar day with a four-digit year and nothing after it: 30 February,
  // a time of day and a two-digit year are all turned down.
  for (const char* bad : {"2024-02-30", "01/05/2024", "2024-01-05T10:00", "24-1-5", "x"}) {
    auto b = c_.get(std::string("/api/leads/preview?date=") + bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.detail(), "Invalid date. Use YYYY-MM-DD.") << bad;
  }
}

// The pool is written as it is read, a page at a time with each page's
// names: its rows read, byte for byte, as the preview writes the same rows
// (whole), across pages, with a customer and an item gone, a serial, a
// negative amount and text that JSON escapes; a reported row is left out
// of the rows and of both counts.
TEST_F(LeadsRoutes, ThePoolWritesItsRowsAsThePreviewDoesAcrossPages) {
  // The description holds quotes, a two-byte UTF-8 letter and a line break, and the serial a
  // backslash, so the two writers must agree on escaping. The literal is split after the letter
  // because the c of "cran" would otherwise be read as another hex digit.
  auto tv = item({.description = "TV \"55\" \xC3\xA9" "cran\n", .serial_number = "S-\\1"});
  auto stranger = customer({.first_name = "Bo \"B\"", .last_name = "Quinn"});
  std::vector<long long> ids;
  for (int i = 0; i < 150; ++i) {
    // Gives each row its own minute, rising with i: 0 is 00:00, 99 is 01:39, 100 is 11:40 and 149
    // is 12:29. Time order therefore equals creation order, which the index used further down
    // relies on.
    const std::string at = "2024-03-04 " + std::string(i < 100 ? "0" : "1") + std::to_string(i / 60 % 10) + ":" +
                           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00";
    // The different divisors mix the cases: every third row is a buy, every seventh is negative,
    // every fifth has no ticket, every fourth gets a gold ring of its own and every sixth belongs
    // to the stranger. Tickets are numbered i / 2, so rows 2 and 3 share T-1.
    auto t = txn(i % 3 ? TransactionType::pawn : TransactionType::buy, at, i % 7 ? "100.00" : "-12.50",
                 i % 5 ? std::optional<std::string>("T-" + std::to_string(i / 2)) : std::nullopt,
                 i % 4 ? std::optional(tv.id) : std::nullopt, i % 6 ? std::nullopt : std::optional(stranger.id));
    ids.push_back(t.id);
  }
  txn(TransactionType::sale, "2024-03-04 12:00:00");
  auto orphan = txn(TransactionType::pawn, "2024-03-04 23:00:00", "1.00", std::nullopt, std::nullopt, stranger.id);
  forget("items", orphan.item_id);
  auto lost = txn(TransactionType::buy, "2024-03-04 23:30:00");
  // This transaction belongs to the default seller, so deleting that customer takes the name from
  // all of the seller's rows at once. The stranger's rows, the orphan among them, keep theirs.
  forget("customers", lost.customer_id);
  const Json reported = Json::array({ids[10]});
  {
    db::Session s;
    // Written as plain SQL with the status already submitted, so row 10 leaves the pool without a
    // route or a file being involved.
    s.exec("INSERT INTO leads_reports (transaction_ids, status) VALUES ($1, 'submitted')", reported.dump());
    s.commit();
  }

  const auto preview = c_.get("/api/leads/preview?date=2024-03-04");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The 150 rows of the loop, the orphan and the lost one; the sale is not counted. The preview
  // lists the reported row too, so the pool must show one fewer.
  ASSERT_EQ(preview.json()["count"], 152);
  // The preview's rows without the reported one.
  Json rows = preview.json()["transactions"];
  // Index 10 is the row of ids[10] because the rows rise by the minute and the two damaged ones
  // come last, after 23:00.
  rows.erase(10);
  const auto pool = c_.get("/api/leads/unreported");
  ASSERT_EQ(pool.status, 200) << pool.body;
  const std::string listed = R"("transactions":)";
  // The expected pool is cut out of the preview's raw text: everything up to the start of row 10,
  // then everything from the start of row 11. Row 10 goes together with the comma after it, so the
  // joined text is still valid JSON. The comma in the searched text keeps id 12 from matching id
  // 123.
  const std::string whole = preview.body.substr(preview.body.find(listed));
  const std::string dropped = whole.substr(0, whole.find(R"({"id":)" + std::to_string(ids[10]) + ","));
  const std::string rest = whole.substr(whole.find(R"({"id":)" + std::to_string(ids[11]) + ","));
  // Comparing the raw bodies also fixes member order, number format and escapes, which the
  // comparison of parsed values below could let pass.
  EXPECT_EQ(pool.body, R"({"count":151,)" + dropped + rest);
  EXPECT_EQ(pool.json()["transactions"], rows);
  EXPECT_EQ(unreported_count(), 151);
}

// The file's Amount cells are the preview's amounts as numbers: a buy
// recorded at a negative amount keeps its bare minus sign.
TEST_F(LeadsRoutes, TheCsvReportsAmountsAreThePreviewsAsNumbers) {
  txn(TransactionType::pawn, "2024-01-09 09:00:00", "125.50");
  txn(TransactionType::buy, "2024-01-09 10:00:00", "-12.50");
  const Json preview = c_.get("/api/leads/preview?date=2024-01-09").json();
  auto g = c_.post("/api/leads/generate?date=2024-01-09");
  ASSERT_EQ(g.status, 200) << g.body;
  auto file = c_.get("/api/leads/" + std::to_string(g.json()["report_id"].get<long long>()) + "/download");
  ASSERT_EQ(file.status, 200) << file.body;
  const auto rows = testing::csv_records(file.body);
  // The header and two rows. Record 0 is the header, so preview row i is compared with record i +
  // 1; both lists run by time.
  ASSERT_EQ(rows.size(), 3u) << file.body;
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(rows[i + 1].back(), testing::two_places(preview["transactions"][i]["amount"])) << file.body;
  // The amount must stay a plain number. A character put in front of the minus sign to keep
  // spreadsheets from reading a formula would turn it into text.
  EXPECT_EQ(rows[2].back(), "-12.50");
}

TEST_F(LeadsRoutes, ACsvReportLeavesThePoolOnlyOnceConfirmed) {
  txn(TransactionType::sale, "2024-01-07 10:00:00");
  // The exporter itself writes a file with just the header for such a day, but the route answers
  // 400 first: neither a ledger row nor a file comes into being.
  auto none = c_.post("/api/leads/generate?date=2024-01-07");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.detail(), "No reportable transactions on 2024-01-07.");
  EXPECT_TRUE(ledger().empty());
  EXPECT_FALSE(std::filesystem::exists(output_dir() / "leads_20240107.csv"));

  auto a = txn(TransactionType::pawn, "2024-01-08 09:00:00");
  auto b = txn(TransactionType::buy, "2024-01-08 10:00:00");
  auto g = c_.post("/api/leads/generate?date=2024-01-08");
  ASSERT_EQ(g.status, 200) << g.body;
  const long long report_id = g.json()["report_id"];
  const std::string filename = (output_dir() / "leads_20240108.csv").string();
  // The ids come in order of time, and the file name is the full path as stored in the ledger.
  EXPECT_EQ(g.json(), (Json{{"report_id", report_id},
                            {"filename", filename},
                            {"transaction_ids", {a.id, b.id}},
                            {"count", 2}}));
  // One audit entry for the report that was made; the refused attempt on the 7th left none. It
  // names the manager, the report and the caller's address.
  auto generated = audits("leads.report.generate");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].employee_id, manager_.employee.id);
  EXPECT_EQ(generated[0].entity_type, "leads_report");
  EXPECT_EQ(generated[0].entity_id, report_id);
  EXPECT_EQ(generated[0].ip_address, "127.0.0.1");
  EXPECT_EQ(generated[0].detail,
            "Generated LEADS CSV report #" + std::to_string(report_id) + " for 2024-01-08 (2 transaction(s))");

  // Pending: still unreported, and listed as such.
  auto pool = c_.get("/api/leads/unreported").json();
  EXPECT_EQ(pool["count"], 2);
  EXPECT_EQ(pool["transactions"][0]["id"], a.id);
  EXPECT_EQ(unreported_count(), 2);
  auto listed = c_.get("/api/leads").json();
  // The list shows the last component of the path beside the stored one, and the method is csv
  // because the report has a file.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["basename"], "leads_20240108.csv");
  EXPECT_EQ(listed[0]["method"], "csv");
  EXPECT_EQ(listed[0]["transaction_count"], 2);
  EXPECT_EQ(listed[0]["status"], "pending");

  auto file = c_.get("/api/leads/" + std::to_string(report_id) + "/download");
  ASSERT_EQ(file.status, 200) << file.body;
  // Compares the beginning alone, so a charset after the media type is allowed.
  EXPECT_EQ(file.header("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"leads_20240108.csv\"");
  EXPECT_EQ(file.body.rfind("TransactionDate,TransactionTime,", 0), 0u);
  // The leading line end ties the match to the start of a row, and the row must be the buy with
  // its customer filled in.
  EXPECT_NE(file.body.find("\r\n2024-01-08,10:00:00,buy,Lee,Ann,"), std::string::npos);

  // Confirmed by hand without a body: submitted, notes kept, audited.
  auto done = c_.post("/api/leads/" + std::to_string(report_id) + "/submitted");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "submitted");
  EXPECT_EQ(done.json()["notes"], nullptr);
  // Confirming is what empties the pool: the count route gives 0, and the list route answers an
  // empty array, not null.
  EXPECT_EQ(unreported_count(), 0);
  EXPECT_EQ(c_.get("/api/leads/unreported").json(), (Json{{"count", 0}, {"transactions", Json::array()}}));
  auto marked = audits("leads.report.submitted");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].employee_id, manager_.employee.id);
  EXPECT_EQ(marked[0].entity_id, report_id);
  EXPECT_EQ(marked[0].detail, "Marked LEADS report #" + std::to_string(report_id) + " submitted (2 transaction(s))");
}

TEST_F(LeadsRoutes, LedgerRecordsDownloadsAndConfirmations) {
  EXPECT_EQ(c_.get("/api/leads").json(), Json::array());
  // A report sent through the service has no file, so its filename and basename are null and its
  // method is api. The listing counts the three ids in its text.
  auto api = committed(db::LeadsReport{.reported_at = at("2024-01-05 14:03:09"),
                                       .transaction_ids = "[3, 8, 13]",
                                       .status = db::LeadsReportStatus::submitted,
                                       .notes = "Submitted via LeadsOnline API (sandbox); 1 ticket(s), 3 item(s)."});
  // A damaged row: its file lies outside the export folder and its id list is not JSON. It must
  // still be listed without an error, with a count of 0.
  auto broken = committed(db::LeadsReport{.reported_at = at("2024-01-06 14:03:09.25"),
                                          .filename = "/etc/passwd",
                                          .transaction_ids = "not json",
                                          .status = db::LeadsReportStatus::pending,
                                          .notes = "first"});
  auto listed = c_.get("/api/leads").json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], (Json{{"id", api.id},
                             {"reported_at", "2024-01-05T14:03:09"},
                             {"filename", nullptr},
                             {"basename", nullptr},
                             {"method", "api"},
                             {"transaction_count", 3},
                             {"status", "submitted"},
                             {"notes", "Submitted via LeadsOnline API (sandbox); 1 ticket(s), 3 item(s)."}}));
  // The later report comes first. A time with a fraction is written with six digits, .25 as
  // .250000, while the whole second of the other report has no fraction at all.
  EXPECT_EQ(listed[0]["reported_at"], "2024-01-06T14:03:09.250000");
  EXPECT_EQ(listed[0]["basename"], "passwd");
  EXPECT_EQ(listed[0]["transaction_count"], 0);

  const std::string missing = std::to_string(broken.id + 100);
  // A report without a file and one whose path lies outside the folder get the same 404 text, so
  // the answer does not tell whether the outside file exists. An unknown report id has a text of
  // its own.
  const std::vector<RouteCase> cases = {
      {&c_, "GET", "/api/leads/" + std::to_string(api.id) + "/download", nullptr, 404,
       "Report file is missing on disk"},
      // A path outside the export folder is never served.
      {&c_, "GET", "/api/leads/" + std::to_string(broken.id) + "/download", nullptr, 404,
       "Report file is missing on disk"},
      {&c_, "GET", "/api/leads/" + missing + "/download", nullptr, 404, "Report not found"},
      {&c_, "POST", "/api/leads/" + missing + "/submitted", Json::object(), 404, "Report not found"},
  };
  for (const auto& c : cases) testing::expect_route(c);

  const std::string confirm = "/api/leads/" + std::to_string(broken.id) + "/submitted";
  // An empty note keeps "first", a real one replaces it, and null keeps "uploaded". The report may
  // be confirmed again and again, and each time adds an audit entry, hence three.
  EXPECT_EQ(c_.post(confirm, {{"notes", ""}}).json()["notes"], "first");
  EXPECT_EQ(c_.post(confirm, {{"notes", "uploaded"}}).json()["notes"], "uploaded");
  EXPECT_EQ(c_.post(confirm, {{"notes", nullptr}}).json()["notes"], "uploaded");
  EXPECT_EQ(audits("leads.report.submitted").size(), 3u);
}

// A restored ledger may name files whose names hold a line break or a
// quote: each is offered under its last component kept one header, and no
// header of the stored name's making comes with it.
TEST_F(LeadsRoutes, ADownloadsFileNameIsOneHeaderWhateverItHolds) {
  // The file is placed by hand, and when this test runs alone no report has created the folder
  // yet.
  std::filesystem::create_directories(output_dir());
  const std::pair<std::string, std::string> cases[] = {
      {"crlf\r\nX-Evil: 1.csv", "attachment; filename=\"crlf__X-Evil: 1.csv\""},
      {"say \"hi\".csv", "attachment; filename=\"say _hi_.csv\""},
  };
  for (const auto& [name, disposition] : cases) {
    // Dumping the name as JSON shows its line break as an escape, which keeps the trace message on
    // one line.
    SCOPED_TRACE(Json(name).dump());
    const std::filesystem::path file = output_dir() / name;
    std::ofstream(file, std::ios::binary) << "TransactionDate\r\n";
    const auto row = committed(db::LeadsReport{.reported_at = at("2024-01-05 14:03:09"),
                                               .filename = file.string(),
                                               .transaction_ids = "[]",
                                               .status = db::LeadsReportStatus::pending});
    const auto r = c_.get("/api/leads/" + std::to_string(row.id) + "/download");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), disposition);
    // Had the line break gone out unchanged, the rest of the name would arrive as a header of its
    // own.
    EXPECT_FALSE(r.has_header("X-Evil"));
    EXPECT_EQ(r.body, "TransactionDate\r\n");
    // The folder outlives the test, so the oddly named file is removed before other tests use it.
    std::filesystem::remove(file);
  }
}

// ---- the service routes

TEST_F(LeadsRoutes, ConnectionStatusAndTest) {
  auto status = c_.get("/api/leads/connection");
  EXPECT_EQ(status.json(), (Json{{"configured", true},
                                 {"environment", "sandbox"},
                                 {"store_id", "S1"},
                                 {"username", "api-user"},
                                 {"endpoint", fake_.url()}}));
  // The status shows the store and the user name but must not give away the password in any field,
  // hence the search through the whole body.
  EXPECT_EQ(status.body.find("pw&1"), std::string::npos);

  TestClient admin = as(EmployeeRole::admin);
  auto ok = admin.post("/api/leads/connection/test");
  EXPECT_EQ(ok.json()["ok"], true);
  // The login check is the first call the fake has seen, so reading the status did not contact the
  // service. The action is sent with its quotes.
  EXPECT_EQ(fake_.received().at(0).soap_action, "\"https://www.leadsonline.com/CheckLogin\"");

  // This replaces the fake's default answer for the calls that follow. The service's code and text
  // are joined into one error.
  fake_.answer(response(2, "Invalid credentials"));
  EXPECT_EQ(admin.post("/api/leads/connection/test").json()["error"], "errorCode 2: Invalid credentials");

  // Both variables are gone until the end of this test, so the connection counts as not configured
  // though the password is still set.
  testing::ScopedEnv no_store("LEADS_STORE_ID", nullptr);
  testing::ScopedEnv no_user("LEADS_API_USERNAME", nullptr);
  // A stored name that is not a known environment, here with spaces around it, leaves the
  // connection on sandbox.
  setting("leads_environment", " STAGING ");
  EXPECT_EQ(c_.get("/api/leads/connection").json(), (Json{{"configured", false},
                                                          {"environment", "sandbox"},
                                                          {"store_id", ""},
                                                          {"username", ""},
                                                          {"endpoint", fake_.url()}}));
  // A login test without a full connection is answered with 200 and marked as skipped; the service
  // is not called.
  auto skipped = admin.post("/api/leads/connection/test");
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.json(), (Json{{"ok", false},
                                  {"skipped", true},
                                  {"error", "LeadsOnline not configured (store ID / API username / password)."},
                                  {"raw", ""}}));
  auto events = audits("leads.api.test");
  // The skipped test is recorded too, so there are three entries but, as the last check shows, two
  // calls.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].detail, "Tested LeadsOnline API login: ok (errorCode 0)");
  EXPECT_EQ(events[0].entity_type, "settings");
  EXPECT_EQ(events[0].entity_id, std::nullopt);
  EXPECT_EQ(events[1].detail, "Tested LeadsOnline API login: failed (errorCode 2: Invalid credentials)");
  EXPECT_EQ(events[2].detail,
            "Tested LeadsOnline API login: failed (LeadsOnline not configured (store ID / API username / "
            "password).)");
  EXPECT_EQ(fake_.calls(), 2u);
}

TEST_F(LeadsRoutes, SubmittingThePool) {
  // No body, an empty object, a null list and an empty list all stand for the whole pool. The pool
  // is empty here, so each gives 400 instead of an empty submission.
  for (const Json& body : {Json(nullptr), Json::object(), Json{{"transaction_ids", nullptr}},
                           Json{{"transaction_ids", Json::array()}}}) {
    auto r = c_.post("/api/leads/submit", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.detail(), "No transactions to submit.") << body;
  }

  auto a = txn(TransactionType::pawn, "2024-01-05 09:00:00");
  auto b = txn(TransactionType::pawn, "2024-01-05 10:00:00");
  // The service refuses both pawns. That is a result, not an error of the request: the answer is
  // 200 with the failures counted, no report is created and both stay in the pool for another try.
  fake_.answer(response(9, "Store closed"));
  auto refused = c_.post("/api/leads/submit");
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json()["submitted"], 0);
  EXPECT_EQ(refused.json()["failed"], 2);
  EXPECT_EQ(refused.json()["report_id"], nullptr);
  EXPECT_EQ(unreported_count(), 2);

  fake_.answer(accepted());
  // Naming an id limits the submission to it: b is sent and leaves the pool, a stays.
  auto sent = c_.post("/api/leads/submit", {{"transaction_ids", {b.id}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["ok"], true);
  EXPECT_EQ(sent.json()["results"].size(), 1u);
  EXPECT_EQ(unreported_count(), 1);
  EXPECT_EQ(c_.get("/api/leads/unreported").json()["transactions"][0]["id"], a.id);

  auto events = audits("leads.api.submit");
  ASSERT_EQ(events.size(), 2u);
  // Without a report there is nothing for the audit entry to point at, so its entity id is empty.
  // The failures are counted as tickets: the two pawns have no ticket number in common and go out
  // as two.
  EXPECT_EQ(events[0].entity_id, std::nullopt);
  EXPECT_EQ(events[0].detail, "Reported 0 transaction(s) to LeadsOnline (sandbox); 2 ticket(s) failed.");
  EXPECT_EQ(events[1].entity_type, "leads_report");
  EXPECT_EQ(events[1].entity_id, sent.json()["report_id"].get<long long>());
  EXPECT_EQ(events[1].detail, "Reported 1 transaction(s) to LeadsOnline (sandbox); 0 ticket(s) failed.");
  EXPECT_EQ(events[1].employee_id, manager_.employee.id);

  unconfigure();
  // The missing password is noticed before anything is sent, and the attempt is not recorded: the
  // number of entries stays at two.
  auto off = c_.post("/api/leads/submit", {{"transaction_ids", {a.id}}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.detail(),
            "LeadsOnline is not configured \xE2\x80\x94 set the store ID, API username, and password on the "
            "Integrations page.");
  EXPECT_EQ(audits("leads.api.submit").size(), 2u);
}

TEST_F(LeadsRoutes, ANoTransactionDayOnlyWhenNothingOfThatDayIsUnreported) {
  auto day = c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-05"}});
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_EQ(day.json(), (Json{{"ok", true}, {"date", "2024-01-05"}, {"environment", "sandbox"}}));
  // The route takes the date as year-month-day, while the service gets it as month/day/year,
  // followed by the login block. Its ampersand is escaped in kLogin.
  EXPECT_EQ(fake_.inner(0), "<TransactionDate>01/05/2024</TransactionDate>" + kLogin);

  // Without a body the declaration is for today by the local calendar.
  EXPECT_EQ(c_.post("/api/leads/no-transaction-day").json()["date"], to_iso(local_today()));
  EXPECT_EQ(fake_.inner(1), "<TransactionDate>" + soap_client::mm_dd_yyyy(local_today()) + "</TransactionDate>" + kLogin);

  // An unreported pawn stored 03:30 UTC on the 6th blocks the 6th only,
  // also while a pending report lists it, and also without a connection.
  auto pawn = txn(TransactionType::pawn, "2024-01-06 03:30:00");
  auto pending = leads_repo::create_report("f.csv", {pawn.id});
  const std::string blocked =
      "1 transaction(s) from 2024-01-06 have not been reported yet. Submit them instead \xE2\x80\x94 a "
      "no-transaction day would be wrong.";
  auto r = c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-06"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), blocked);
  // The pawn of the 6th must not stand in the way of the 5th. Declaring the same day a second time
  // is passed on to the service as well.
  EXPECT_EQ(c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-05"}}).status, 200);

  fake_.answer(response(4, "Day already has tickets"));
  auto refused = c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-04"}});
  // A refusal by the service is answered with 502, which sets it apart from the 400 for a day that
  // is blocked.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.detail(), "errorCode 4: Day already has tickets");
  auto events = audits("leads.api.no_transaction_day");
  // Four entries for the four declarations that reached the service: the 5th, today, the 5th again
  // and the refused 4th. The blocked 6th is not recorded.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].detail, "Declared 2024-01-05 a no-transaction day (sandbox): ok");
  EXPECT_EQ(events[3].detail,
            "Declared 2024-01-04 a no-transaction day (sandbox): errorCode 4: Day already has tickets");
  EXPECT_EQ(events[3].entity_type, "leads_report");

  unconfigure();
  // The check for unreported transactions comes before the check of the connection, so the user
  // learns of the pawn even with the password gone. Once the report is confirmed the day is free,
  // and the missing connection is what stops the request.
  EXPECT_EQ(c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-06"}}).detail(), blocked);
  leads_repo::mark_submitted(pending.id);
  auto off = c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-06"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.detail(), "LeadsOnline is not connected (Settings \xE2\x86\x92 Integrations).");
  // The date is read before the connection is checked, so a bad date is reported without one as
  // well.
  EXPECT_EQ(c_.post("/api/leads/no-transaction-day", {{"date", "2024-13-01"}}).detail(),
            "Invalid date. Use YYYY-MM-DD.");
  EXPECT_EQ(fake_.calls(), 4u);
}

TEST_F(LeadsRoutes, DoNotBuyCheck) {
  auto check = [&](long long id) { return c_.post("/api/leads/do-not-buy-check", {{"customer_id", id}}); };
  // Three degrees of identity: an ID number, a name with a date of birth, and a bare name. The
  // first two are enough for a check, the third is not.
  auto id_only = customer({.first_name = "Bo", .last_name = "Ray", .id_number = "D9"});
  auto born = customer({.first_name = "Cy", .last_name = "Dee", .date_of_birth = at("1980-03-07")});
  auto name_only = customer({.first_name = "Ed", .last_name = "Eve"});

  fake_.answer({200, soap_reply("<CheckDoNotBuy2Response/>")});
  // A check that was made has no reason.
  EXPECT_EQ(check(id_only.id).json(), (Json{{"configured", true}, {"checked", true}, {"matches", Json::array()}}));
  // Details the customer lacks are left out of the request altogether, not sent as empty elements.
  EXPECT_EQ(fake_.inner(0), "<ID>D9</ID><Name>Bo Ray</Name>" + kLogin);
  check(born.id);
  EXPECT_EQ(fake_.inner(1), "<BirthDate>03/07/1980</BirthDate><Name>Cy Dee</Name>" + kLogin);
  // This is no error: the answer says that no check took place and why. The two calls counted
  // below show that the service was not asked.
  EXPECT_EQ(check(name_only.id).json(),
            (Json{{"configured", true},
                  {"checked", false},
                  {"matches", Json::array()},
                  {"reason", "Needs an ID number, or a name plus date of birth, to check."}}));
  EXPECT_EQ(fake_.calls(), 2u);
  // Checks without a match leave no audit entry; recording is kept for hits.
  EXPECT_TRUE(audits("leads.api.do_not_buy_hit").empty());

  fake_.answer({200, soap_reply("<r><DoNotBuyInfo><Agency>APD</Agency></DoNotBuyInfo>"
                                "<DoNotBuyInfo><Agency>TSO</Agency></DoNotBuyInfo></r>")});
  auto hit = check(seller_.id);
  // Each DoNotBuyInfo element becomes one match holding its child elements as members, so two
  // elements give two matches.
  EXPECT_EQ(hit.json(), (Json{{"configured", true},
                              {"checked", true},
                              {"matches", {{{"Agency", "APD"}}, {{"Agency", "TSO"}}}}}));
  EXPECT_EQ(fake_.inner(2), "<BirthDate>07/04/1980</BirthDate><ID>D123</ID><Name>Ann Lee</Name>" + kLogin);
  auto hits = audits("leads.api.do_not_buy_hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].entity_type, "customer");
  EXPECT_EQ(hits[0].entity_id, seller_.id);
  EXPECT_EQ(hits[0].detail, "Do-Not-Buy list matched #" + std::to_string(seller_.id) + " Ann Lee (2 record(s))");

  // A fault from the service must not read as a clean result: checked is false, and the fault's
  // text becomes the reason.
  fake_.answer(fault("Service unavailable"));
  EXPECT_EQ(check(seller_.id).json(), (Json{{"configured", true},
                                            {"checked", false},
                                            {"matches", Json::array()},
                                            {"reason", "Service unavailable"}}));
  // Still the one entry from the hit; the failed check added none.
  EXPECT_EQ(audits("leads.api.do_not_buy_hit").size(), 1u);
  EXPECT_EQ(check(name_only.id + 1000).status, 404);
  EXPECT_EQ(check(name_only.id + 1000).detail(), "Customer not found");

  unconfigure();
  // The connection is checked before the customer is looked up: the same unknown id that gave 404
  // above now gets the answer for a missing connection.
  EXPECT_EQ(check(name_only.id + 1000).json(), (Json{{"configured", false},
                                                     {"checked", false},
                                                     {"matches", Json::array()},
                                                     {"reason", "LeadsOnline is not connected."}}));
}

// Gives the member names in the order they were sent. Json is the ordered variant; the default
// nlohmann type would sort the names and hide a change of order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Answers that take one of several shapes send exactly the members of their
// case, in order, and no null stand-ins for the others.
TEST_F(LeadsRoutes, EachCaseSendsExactlyItsMembers) {
  using Keys = std::vector<std::string>;
  // A group that never went out has no ticket details, so these three members are all it may hold.
  // A group that did go out has the longer list below, whether the service took it or not.
  const Keys not_sent = {"txn_ids", "ok", "error"};
  const Keys sent = {"txn_ids", "ok", "error_code", "error", "ticket_type", "ticket_number", "item_count",
                     "image_count"};
  // Groups go in id order: the sale's, then the pawn's.
  auto sale = txn(TransactionType::sale, "2024-01-09 10:00:00");
  auto pawn = txn(TransactionType::pawn, "2024-01-09 09:00:00");
  fake_.answer(response(9, "Store closed"));
  // The result order is not the request order: the unknown id comes first, then the sale and the
  // pawn by id, though the pawn is named before the sale and is earlier by time. The indexes 0, 1
  // and 2 in the table below depend on this.
  auto refused = c_.post("/api/leads/submit", {{"transaction_ids", {999999, pawn.id, sale.id}}});
  ASSERT_EQ(refused.status, 200) << refused.body;
  fake_.answer(accepted());
  auto taken = c_.post("/api/leads/submit", {{"transaction_ids", {pawn.id}}});
  ASSERT_EQ(taken.status, 200) << taken.body;

  TestClient admin = as(EmployeeRole::admin);
  auto check = [&](long long id) { return c_.post("/api/leads/do-not-buy-check", {{"customer_id", id}}); };
  auto name_only = customer({.first_name = "Ed", .last_name = "Eve"});
  // The fake repeats its default until it is given another, so each answer is set just before the
  // call it is meant for, and the replies are kept for the table.
  fake_.answer({200, soap_reply("<CheckDoNotBuy2Response/>")});
  auto checked = check(seller_.id);
  fake_.answer(accepted());
  auto login_ok = admin.post("/api/leads/connection/test");
  fake_.answer(response(2, "Invalid credentials"));
  auto login_refused = admin.post("/api/leads/connection/test");
  fake_.answer(fault("Service unavailable"));
  auto login_failed = admin.post("/api/leads/connection/test");
  auto query_failed = check(seller_.id);
  auto identity_missing = check(name_only.id);
  // Comes after all the checks that need a working connection, because the password stays away for
  // the rest of the test.
  unconfigure();
  auto not_connected = check(seller_.id);
  auto login_skipped = admin.post("/api/leads/connection/test");

  const Keys unchecked = {"configured", "checked", "matches", "reason"};
  const Keys answered = {"ok", "error_code", "error_response", "raw"};
  // An accepted login has no error member. One refused with a code and one that failed with a
  // fault share the longer shape.
  const Keys failed = {"ok", "error_code", "error_response", "raw", "error"};
  struct Case {
    const char* what;
    Json answer;
    Keys keys;
  } cases[] = {
      {"missing id", refused.json()["results"][0], not_sent},
      {"refused group", refused.json()["results"][1], not_sent},
      {"ticket the service refused", refused.json()["results"][2], sent},
      {"ticket the service took", taken.json()["results"][0], sent},
      {"Do-Not-Buy checked", checked.json(), {"configured", "checked", "matches"}},
      {"Do-Not-Buy query failed", query_failed.json(), unchecked},
      {"Do-Not-Buy identity missing", identity_missing.json(), unchecked},
      {"Do-Not-Buy not connected", not_connected.json(), unchecked},
      {"login accepted", login_ok.json(), answered},
      {"login refused", login_refused.json(), failed},
      {"login call failed", login_failed.json(), failed},
      {"login not configured", login_skipped.json(), {"ok", "skipped", "error", "raw"}},
  };
  // Comparing vectors demands the same names in the same order, so an extra null member fails as
  // surely as a missing one.
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.answer), c.keys) << c.what << ": " << c.answer;
  // The sale was turned away on the shop's side and not by the service, which ties result 1 to the
  // group that was not sent.
  EXPECT_EQ(refused.json()["results"][1]["error"], "non-reportable transaction in group");
}

// Every answer as described: the pool and a day's preview with a row
// whose item is gone, a CSV report and its confirmation, the ledger, the
// connection, a submission with a refused and an accepted ticket, a
// no-transaction day, and Do-Not-Buy checks made and not made.
TEST_F(LeadsRoutes, AnswersMatchTheirDescribedSchemas) {
  // The answers are gathered over the whole test, each under its route as described, such as
  // {report_id} in place of a number.
  testing::AnswerCheck check(c_);
  auto tv = item({.description = "TV", .serial_number = "S-1"});
  txn(TransactionType::buy, "2024-01-05 10:00:00", "125.50", "T-1", tv.id);
  auto orphan = txn(TransactionType::pawn, "2024-01-05 08:00:00");
  // The missing item gives the lists a row with a null serial number next to the complete TV row,
  // so both forms are held against the description.
  forget("items", orphan.item_id);
  check.add("GET", "/api/leads/preview", c_.get("/api/leads/preview?date=2024-01-05"));
  // The pool is read before the report is confirmed; afterwards these two rows would be gone and
  // the list empty.
  check.add("GET", "/api/leads/unreported", c_.get("/api/leads/unreported"));
  check.add("GET", "/api/leads/unreported/count", c_.get("/api/leads/unreported/count"));
  check.add("GET", "/api/leads/connection", c_.get("/api/leads/connection"));
  auto g = c_.post("/api/leads/generate?date=2024-01-05");
  check.add("POST", "/api/leads/generate", g);
  check.add("POST", "/api/leads/{report_id}/submitted",
            c_.post("/api/leads/" + std::to_string(g.json()["report_id"].get<long long>()) + "/submitted",
                    {{"notes", "uploaded"}}));

  auto pawn = txn(TransactionType::pawn, "2024-01-09 09:00:00");
  fake_.answer(response(9, "Store closed"));
  // One answer with two kinds of result: the pawn as a ticket the service refused, and the unknown
  // id as a group that was not sent.
  check.add("POST", "/api/leads/submit", c_.post("/api/leads/submit", {{"transaction_ids", {pawn.id, 999999}}}));
  fake_.answer(accepted());
  check.add("POST", "/api/leads/submit", c_.post("/api/leads/submit", {{"transaction_ids", {pawn.id}}}));
  // By now the ledger holds a CSV report with a file and one from the submission without, so the
  // nullable members appear in both forms.
  check.add("GET", "/api/leads", c_.get("/api/leads"));
  // No transaction is dated 2 January, so the declaration is not blocked and reaches the fake,
  // which still accepts.
  check.add("POST", "/api/leads/no-transaction-day", c_.post("/api/leads/no-transaction-day", {{"date", "2024-01-02"}}));

  fake_.answer({200, soap_reply("<r><DoNotBuyInfo><Agency>APD</Agency></DoNotBuyInfo></r>")});
  check.add("POST", "/api/leads/do-not-buy-check", c_.post("/api/leads/do-not-buy-check", {{"customer_id", seller_.id}}));
  // A bare name is too little for a check, which gives the form of the answer with a reason
  // instead of a match.
  auto unknown = customer({.first_name = "Ed", .last_name = "Eve"});
  check.add("POST", "/api/leads/do-not-buy-check", c_.post("/api/leads/do-not-buy-check", {{"customer_id", unknown.id}}));
  TestClient admin = as(EmployeeRole::admin);
  // The fake still sends the Do-Not-Buy reply here, which has no errorCode element; the refused
  // and the skipped login follow.
  check.add("POST", "/api/leads/connection/test", admin.post("/api/leads/connection/test"));
  fake_.answer(response(2, "Invalid credentials"));
  check.add("POST", "/api/leads/connection/test", admin.post("/api/leads/connection/test"));
  unconfigure();
  check.add("POST", "/api/leads/connection/test", admin.post("/api/leads/connection/test"));
  // The collected answers are judged here, so this has to stay behind the last add.
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance::leads_test
