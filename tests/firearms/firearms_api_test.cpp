// The book over HTTP: who may use it and when, recording an entry (with the
// firearm's identity written onto its item), the listing and the CSV file.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/repository/firearm_repo.h"
#include "firearms/fixtures.h"
#include "support/answer_check.h"
#include "support/csv_records.h"

namespace corvance {
namespace {

using namespace firearms_test;
using db::EmployeeRole;
using testing::sign_in;
using testing::TestClient;

// The refusals compare the whole detail text with this constant, so rewording the message in the
// server fails the test until both agree.
constexpr const char* kDisabled =
    "The firearms A&D bound book is disabled. An admin can enable it in Settings (it's an FFL "
    "feature pending legal review).";
// Shared by the three cases where the event type is at fault, including the one whose item does
// not exist either.
constexpr const char* kBadType = "event_type must be acquisition, disposition, or correction.";

// Signs in one client per role on top of the emptied book. A test that needs the book on has to
// call enable() itself, because the base fixture leaves the switch off.
class FirearmsApi : public FirearmsDb {
 protected:
  void SetUp() override {
    FirearmsDb::SetUp();
    // A return in the base SetUp leaves just that function, so a skip has to be checked again here
    // before the sign-ins run.
    if (IsSkipped()) return;
    // This sign-in is kept because tests compare its employee id with audit rows, and its name
    // comes back as "Ada Owner" in the listing and the CSV. The other two are needed for their
    // roles alone, so their results are dropped.
    admin_ = sign_in(boss_, EmployeeRole::admin, "Ada", "Owner");
    sign_in(manager_, EmployeeRole::manager);
    sign_in(clerk_, EmployeeRole::associate);
  }

  // Timestamps written during a test are compared with this by their first ten characters, the
  // date part, since the exact time cannot be known beforehand. The date is taken in UTC.
  static std::string iso_today() { return to_iso(utc_date(utc_now())); }
  // Counts rows in the table itself rather than through the listing, so a refused request can be
  // shown to have stored nothing.
  long long entries() const { return count("SELECT count(*) FROM firearm_ad_events"); }

  testing::SignedIn admin_;
  TestClient boss_, manager_, clerk_;
};

// Fixes the order of the checks: signed in first (401), then the role (403, admin), then the
// switch (403, disabled), and after these the request's own contents.
TEST_F(FirearmsApi, StatusForEveryoneTheRestForAdminsWhileEnabled) {
  auto g = gun();
  // A body that is valid for an existing item, so the 403 given to the manager and the clerk can
  // come from their role alone.
  const Json body = {{"item_id", g.id}, {"event_type", "acquisition"}};
  // A fresh client carries no sign-in. The book is still off here, so a 401 on the events route
  // shows that the sign-in is checked before the switch.
  EXPECT_EQ(TestClient().get("/api/firearms/status").status, 401);
  EXPECT_EQ(TestClient().get("/api/firearms/events").status, 401);

  // Both switch states get the same role refusal. With the book off, a manager still reads "Admin
  // access required" and not the disabled text, so the role is checked before the switch.
  for (bool on : {false, true}) {
    enable(on);
    for (const TestClient* c : {&boss_, &manager_, &clerk_}) {
      auto r = c->get("/api/firearms/status");
      ASSERT_EQ(r.status, 200) << r.body;
      // Compares the whole object, so a further field in the status answer would fail here as
      // well.
      EXPECT_EQ(r.json(), (Json{{"enabled", on}}));
    }
    for (const TestClient* c : {&manager_, &clerk_}) {
      for (auto r : {c->get("/api/firearms/events"), c->post("/api/firearms/events", body),
                     c->get("/api/firearms/export.csv")}) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.detail(), "Admin access required");
      }
    }
  }

  // Switched off, the gate answers before dates or the event type are read.
  enable(false);
  // Sent by the admin, so the role check passes and the switch alone can refuse. Switched on, each
  // of these would earn a 400 for its bad day or type instead.
  for (auto r : {boss_.get("/api/firearms/events?start=nonsense"),
                 boss_.post("/api/firearms/events", {{"item_id", g.id}, {"event_type", "sold"}}),
                 boss_.get("/api/firearms/export.csv?end=2024-13-01")}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), kDisabled);
  }
  // Covers the whole test: the posts by the manager and clerk in both states and the admin's post
  // while off left no entry, and no refused call left an audit row.
  EXPECT_EQ(entries(), 0);
  EXPECT_TRUE(audits("firearm.ad_event").empty());
  EXPECT_TRUE(audits("firearm.ad_export").empty());
}

// Follows one recording from the request through the item, the entry and the audit row to the
// answer, which is the item's full history and not just the new entry.
TEST_F(FirearmsApi, RecordingWritesIdentityEntryAndAuditAndAnswersTheItemsHistory) {
  enable();
  auto g = gun("Pistol", "SN-1");
  auto other = gun("Rifle");
  auto ring = item(db::Item{.description = "Ring", .category = db::ItemCategory::jewelry});
  // An entry for another item, there to show that the answer leaves it out. These two rows are
  // written straight to the table, so they add no audit rows to the count checked later.
  entry({.item_id = other.id, .event_type = "acquisition", .occurred_at = at("2024-05-01T00:00:00")});
  entry({.item_id = g.id, .event_type = "acquisition", .occurred_at = at("2024-05-01T00:00:00")});

  // The day is sent without leading zeros and is accepted. The last two keys are ignored: the
  // entry carries today's date and the signed-in admin's name, not 1999 or employee 12345.
  auto r = boss_.post("/api/firearms/events", {{"item_id", g.id},
                                                {"event_type", "disposition"},
                                                {"occurred_at", "2024-3-7"},
                                                {"manufacturer", "Glock"},
                                                {"caliber", "9mm"},
                                                {"transferee_name", "Bob Buyer"},
                                                {"form_4473_serial", "F-77"},
                                                {"corrects_event_id", nullptr},
                                                {"notes", "walk-in"},
                                                {"recorded_at", "1999-01-01"},  // not the model's
                                                {"employee_id", 12345}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = r.json();
  ASSERT_EQ(list.size(), 2u);  // this item's entries only; the earlier date comes last
  EXPECT_EQ(list[0]["occurred_at"], "2024-05-01T00:00:00");
  // This refers into the list, which is a separate value from r. It stays valid when r is assigned
  // again below, where the entry's id is still needed.
  const Json& e = list[1];
  // Json is the ordered kind, so walking it gives the keys in the order the server sent them. The
  // comparison therefore fixes the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "item_id", "event_type", "is_correction", "corrects_event_id",
                      "occurred_at", "recorded_at", "description", "manufacturer", "importer",
                      "model", "type", "caliber", "serial_number", "source_name", "source_address",
                      "source_ffl", "transferee_name", "transferee_address", "transferee_ffl",
                      "form_4473_serial", "nics_reference", "employee", "notes"}));
  EXPECT_EQ(e["event_type"], "disposition");
  EXPECT_EQ(e["is_correction"], false);
  EXPECT_EQ(e["corrects_event_id"], nullptr);
  EXPECT_EQ(e["occurred_at"], "2024-03-07T00:00:00");  // the day's midnight, unshifted
  EXPECT_EQ(e["recorded_at"].get<std::string>().substr(0, 10), iso_today());
  EXPECT_EQ(e["manufacturer"], "Glock");
  EXPECT_EQ(e["caliber"], "9mm");
  // Not sent and not set on the item, so it is present as null rather than left out.
  EXPECT_EQ(e["model"], nullptr);
  // The request names no serial number; this one is read from the item.
  EXPECT_EQ(e["serial_number"], "SN-1");
  EXPECT_EQ(e["transferee_name"], "Bob Buyer");
  EXPECT_EQ(e["source_name"], nullptr);
  EXPECT_EQ(e["employee"], "Ada Owner");
  EXPECT_EQ(e["notes"], "walk-in");
  // The maker in the request is written onto the item itself, not just shown in the entry.
  EXPECT_EQ(stored_item(g.id).firearm_manufacturer, "Glock");

  // One row for the one recording made over HTTP. It points at the item rather than at the entry,
  // and the detail text carries the item's number too.
  auto audit = audits("firearm.ad_event");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].employee_id, admin_.employee.id);
  EXPECT_EQ(audit[0].entity_type, "item");
  EXPECT_EQ(audit[0].entity_id, g.id);
  EXPECT_EQ(audit[0].detail, "A&D disposition recorded for item #" + std::to_string(g.id));
  EXPECT_EQ(audit[0].ip_address, "127.0.0.1");

  // Any item will do, and a correction need not name what it corrects; no
  // date means now.
  r = boss_.post("/api/firearms/events",
                 {{"item_id", ring.id}, {"event_type", "correction"}, {"occurred_at", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty date counts as no date, so it is not refused as a bad day.
  EXPECT_EQ(r.json()[0]["occurred_at"].get<std::string>().substr(0, 10), iso_today());
  // The flag follows corrects_event_id, not the event type: this entry has the type correction but
  // names no entry, so it is false.
  EXPECT_EQ(r.json()[0]["is_correction"], false);
  // A correction naming an entry.
  long long corrected = e["id"];
  // Sent without a date, so it takes the current time and comes first in the answer, ahead of the
  // entries of 2024-05-01 and 2024-03-07. That is why index 0 is read below.
  r = boss_.post("/api/firearms/events",
                 {{"item_id", g.id}, {"event_type", "correction"}, {"corrects_event_id", corrected}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()[0]["corrects_event_id"], corrected);
  EXPECT_EQ(r.json()[0]["is_correction"], true);
  EXPECT_EQ(r.json().size(), 3u);
}

// Gives each of the five identity fields a different treatment in one request, then reads the item
// back from the database.
TEST_F(FirearmsApi, IdentityFieldsNullLeavesEmptyClearsAnythingElseIsKeptAsSent) {
  enable();
  // Every identity field starts with a value, so that clearing a field and leaving it alone give
  // different results.
  auto g = item(db::Item{.description = "Revolver",
                         .firearm_manufacturer = "Colt",
                         .firearm_importer = "Imp",
                         .firearm_model = "Python",
                         .firearm_type = "revolver",
                         .firearm_caliber = ".357"});
  auto r = boss_.post("/api/firearms/events", {{"item_id", g.id},
                                                {"event_type", "acquisition"},
                                                {"manufacturer", ""},
                                                {"importer", nullptr},
                                                {"model", "  "},
                                                {"type", "Revolver"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = stored_item(g.id);
  // The empty text is stored as null, not as an empty string.
  EXPECT_EQ(stored.firearm_manufacturer, std::nullopt);
  EXPECT_EQ(stored.firearm_importer, "Imp");
  // Two spaces are not trimmed and do not count as empty, so they replace "Python".
  EXPECT_EQ(stored.firearm_model, "  ");
  // Differs from the stored "revolver" in one capital letter, and is saved exactly as sent.
  EXPECT_EQ(stored.firearm_type, "Revolver");
  // A field missing from the request behaves like one sent as null: the old value stays.
  EXPECT_EQ(stored.firearm_caliber, ".357");
}

// Shows the order in which a recording is checked and saved: body shape, event type, item,
// identity, day, entry. A failure keeps what earlier steps saved, which is why some refusals below
// still change the item.
TEST_F(FirearmsApi, RecordingRefusals) {
  enable();
  auto g = gun();
  // Lies far above the id of the item just made, so that the lookup finds nothing.
  const long long missing = g.id + 1000;
  // An empty detail means that the text is not compared, just the status. The 422 cases use this.
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // The event type has to match exactly: a capital letter or a trailing space is refused with 400.
  // A 422 is for a body of the wrong shape: text as the item id, no event type, or a number where
  // the date should be text.
  const std::vector<Case> cases = {
      {{{"item_id", g.id}, {"event_type", "Acquisition"}}, 400, kBadType},
      {{{"item_id", g.id}, {"event_type", "acquisition "}}, 400, kBadType},
      {{{"item_id", missing}, {"event_type", "sold"}}, 400, kBadType},  // type before item
      {{{"item_id", missing}, {"event_type", "acquisition"}}, 404, "Item not found"},
      {{{"item_id", "abc"}, {"event_type", "acquisition"}}, 422, ""},
      {{{"item_id", g.id}}, 422, ""},
      {{{"item_id", g.id}, {"event_type", "acquisition"}, {"occurred_at", 20240307}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = boss_.post("/api/firearms/events", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
    }
  }

  // A bad day is found after the identity is saved: the item keeps the new
  // maker, and there is no entry and no audit row.
  for (std::string bad : {"2024-02-30", "2024/03/07", "07-03-2024", "2024-03-07T10:00", "0000-01-01"}) {
    // Each round sends its own maker, such as "Maker 2024-02-30", so finding it on the item proves
    // that this very request saved it. The days fail in different ways: no such day, slashes, day
    // first, a time attached, and year zero.
    auto r = boss_.post("/api/firearms/events", {{"item_id", g.id},
                                                  {"event_type", "acquisition"},
                                                  {"occurred_at", bad},
                                                  {"manufacturer", "Maker " + bad}});
    EXPECT_EQ(r.status, 400) << bad;
    // The message quotes the value exactly as it was sent.
    EXPECT_EQ(r.detail(), "Invalid date '" + bad + "' \u2014 use YYYY-MM-DD.");
    EXPECT_EQ(stored_item(g.id).firearm_manufacturer, "Maker " + bad);
  }

  // Values the database cannot hold are the client's to fix, not a server
  // fault. A too-long identity stores nothing; a bad entry keeps the
  // identity already saved.
  auto r = boss_.post("/api/firearms/events", {{"item_id", g.id},
                                                {"event_type", "acquisition"},
                                                {"model", "M"},
                                                {"caliber", std::string(41, 'c')}});
  EXPECT_EQ(r.status, 400) << r.body;
  // The model "M" was acceptable by itself but came with a caliber of 41 characters. The identity
  // fields are saved together or not at all, so the model is still null.
  EXPECT_EQ(stored_item(g.id).firearm_model, std::nullopt);
  // No entry has this id, as the book is still empty. The identity is saved before the entry is
  // tried, so the model becomes "M2" although the request fails.
  r = boss_.post("/api/firearms/events", {{"item_id", g.id},
                                           {"event_type", "correction"},
                                           {"model", "M2"},
                                           {"corrects_event_id", 987654}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(stored_item(g.id).firearm_model, "M2");
  // This text belongs to the entry and not to the item's identity, so here the entry itself is
  // what cannot be stored.
  r = boss_.post("/api/firearms/events",
                 {{"item_id", g.id}, {"event_type", "acquisition"}, {"source_ffl", std::string(41, 'f')}});
  EXPECT_EQ(r.status, 400) << r.body;

  // Several requests above changed the item, yet none left an entry or an audit row.
  EXPECT_EQ(entries(), 0);
  EXPECT_TRUE(audits("firearm.ad_event").empty());
}

TEST_F(FirearmsApi, ListingPassesFiltersOnAndChecksDays) {
  enable();
  auto g = gun("Pistol", "ABC-1");
  auto h = gun("Rifle", "XYZ-9");
  // The expected ids below rely on numbering that starts at 1 in each test: these three entries
  // become 1, 2 and 3 in the order written. Adding another entry in front would shift them all.
  entry({.item_id = g.id, .event_type = "acquisition", .occurred_at = at("2024-03-07T12:00:00")});
  entry({.item_id = h.id, .event_type = "acquisition", .occurred_at = at("2024-03-09T12:00:00")});
  // Has no occurred_at. It is therefore listed after the dated entries and drops out as soon as a
  // start or end day is given.
  entry({.item_id = h.id, .event_type = "correction", .corrects_event_id = 2});

  // Returns the listed ids in the order received, so each expectation checks both the filter and
  // the sorting.
  auto ids = [&](const std::string& q) {
    auto r = boss_.get("/api/firearms/events" + q);
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
    std::vector<long long> out;
    for (const auto& e : r.json()) out.push_back(e["id"]);
    return out;
  };
  // Latest day first: entry 2 of 9 March, entry 1 of 7 March, then the undated entry 3.
  EXPECT_EQ(ids(""), (std::vector<long long>{2, 1, 3}));
  EXPECT_EQ(ids("?start="), (std::vector<long long>{2, 1, 3}));
  // A day without leading zeros works here too, and an empty end sets no limit.
  EXPECT_EQ(ids("?start=2024-3-8&end="), (std::vector<long long>{2}));
  // The end day counts in full: entry 1 happened at noon on 7 March and is included.
  EXPECT_EQ(ids("?end=2024-03-07"), (std::vector<long long>{1}));
  EXPECT_EQ(ids("?item_id=" + std::to_string(h.id)), (std::vector<long long>{2, 3}));
  EXPECT_EQ(ids("?view=corrections"), (std::vector<long long>{3}));
  // The query decodes to " xyz ". It still finds the serial number XYZ-9, so spaces at the ends
  // and letter case do not matter.
  EXPECT_EQ(ids("?query=%20xyz%20"), (std::vector<long long>{2, 3}));
  // No match is an ordinary 200 with an empty list.
  EXPECT_EQ(ids("?start=2099-01-01"), (std::vector<long long>{}));

  // Both days are bad, and the message names the start, so that one is checked first.
  auto r = boss_.get("/api/firearms/events?start=2024-13-01&end=bad");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Invalid date '2024-13-01' \u2014 use YYYY-MM-DD.");
  EXPECT_EQ(boss_.get("/api/firearms/events?item_id=abc").status, 422);
}

// Exports the book empty, full and filtered, then with a bad day, and counts the audit rows along
// the way.
TEST_F(FirearmsApi, ExportWritesTheBookAsCsvAfterAuditingIt) {
  enable();
  auto g = item(db::Item{.description = "Pistol",
                         .serial_number = "SN-1",
                         .firearm_manufacturer = "Glock"});
  // These are the listing's fields without id, item_id and description, in an order of their own.
  // Lines end in a carriage return and a line feed.
  const std::string header =
      "occurred_at,event_type,is_correction,corrects_event_id,manufacturer,importer,model,type,"
      "caliber,serial_number,source_name,source_address,source_ffl,transferee_name,"
      "transferee_address,transferee_ffl,form_4473_serial,nics_reference,recorded_at,employee,"
      "notes\r\n";

  // Nothing to export yet: the header alone.
  auto r = boss_.get("/api/firearms/export.csv");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, header);
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  // The file name holds the date without its dashes: 2024-03-07 would give 20240307.
  const std::string today = iso_today();
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"firearms-AD-" + today.substr(0, 4) + today.substr(5, 2) +
                today.substr(8, 2) + ".csv\"");
  // An export of no rows is audited as well. The row names no entity id, since it concerns the
  // book and not a single item.
  auto audit = audits("firearm.ad_export");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail, "Exported 0 A&D rows");
  EXPECT_EQ(audit[0].entity_type, "firearm_ad");
  EXPECT_EQ(audit[0].entity_id, std::nullopt);
  EXPECT_EQ(audit[0].employee_id, admin_.employee.id);

  // Chosen to need quoting: a comma in the name, and quotes and a line break in the note. The
  // recording time also has a fraction of a second.
  entry({.item_id = g.id, .event_type = "acquisition", .occurred_at = at("2024-03-07T00:00:00"),
         .recorded_at = at("2024-03-07T10:11:12.000345"), .source_name = "Smith, J",
         .employee_id = admin_.employee.id, .notes = "said \"mint\"\nboxed"});
  entry({.item_id = g.id, .event_type = "correction", .occurred_at = at("2024-03-08T00:00:00"),
         .recorded_at = at("2024-03-08T09:00:00")});  // a correction naming nothing
  // An acquisition that names an entry, the reverse of the correction above. Its is_correction
  // column reads True and the other's False, so the column follows the reference and not the type.
  entry({.item_id = g.id, .event_type = "acquisition", .occurred_at = at("2024-03-09T00:00:00"),
         .recorded_at = at("2024-03-09T09:00:00"), .corrects_event_id = 1});

  r = boss_.get("/api/firearms/export.csv?start=&view=all");
  ASSERT_EQ(r.status, 200) << r.body;
  // Newest first, with nulls as empty fields and the maker and serial number taken from the item
  // on each row. Quotes surround just the fields that need them, and quotes inside are doubled.
  // The fraction of a second appears where there is one.
  EXPECT_EQ(r.body,
            header +
                "2024-03-09T00:00:00,acquisition,True,1,Glock,,,,,SN-1,,,,,,,,,2024-03-09T09:00:00,,\r\n"
                "2024-03-08T00:00:00,correction,False,,Glock,,,,,SN-1,,,,,,,,,2024-03-08T09:00:00,,\r\n"
                "2024-03-07T00:00:00,acquisition,False,,Glock,,,,,SN-1,\"Smith, J\",,,,,,,,"
                "2024-03-07T10:11:12.000345,Ada Owner,\"said \"\"mint\"\"\nboxed\"\r\n");
  // Sent with its length; the corrected entry's id is the listing's, a
  // bare number.
  EXPECT_FALSE(r.has_header("Transfer-Encoding"));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  const Json listed = boss_.get("/api/firearms/events").json();
  // Parsed as CSV rather than split at line ends, because the note contains a line break inside
  // its quotes.
  const auto rows = testing::csv_records(r.body);
  ASSERT_EQ(rows.size(), listed.size() + 1);
  // Row 0 is the header, so entry i is found in row i + 1. Column 3, counted from zero, is
  // corrects_event_id, and an empty field stands for the listing's null.
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(rows[i + 1][3], listed[i]["corrects_event_id"].is_null()
                                  ? std::string()
                                  : std::to_string(listed[i]["corrects_event_id"].get<long long>()));
  audit = audits("firearm.ad_export");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].detail, "Exported 3 A&D rows");

  // The listing's filters apply; a bad day is refused before anything is recorded.
  r = boss_.get("/api/firearms/export.csv?view=originals&end=2024-03-08");
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);  // header, 2 rows, 1 inside a note
  EXPECT_EQ(boss_.get("/api/firearms/export.csv?start=2024-02-30").status, 400);
  // Three exports succeeded: the empty one, the full one and the filtered one. The refused one
  // added no row.
  EXPECT_EQ(audits("firearm.ad_export").size(), 3u);
}

// The book's answers match their described schemas: an entry with every
// detail, a correction, and one whose item details are all empty.
TEST_F(FirearmsApi, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(boss_);
  // Taken while the book is still off and by a clerk, since the status needs neither the switch
  // nor the admin role.
  check.add("GET", "/api/firearms/status", clerk_.get("/api/firearms/status"));
  enable();
  auto g = gun("Pistol", "SN-1");
  // Its id is kept so that the correction below has an entry to name.
  const auto first = entry({.item_id = gun("Bare").id, .event_type = "acquisition"});
  check.add("POST", "/api/firearms/events",
            boss_.post("/api/firearms/events",
                       {{"item_id", g.id}, {"event_type", "disposition"}, {"occurred_at", "2024-3-7"},
                        {"manufacturer", "Glock"}, {"importer", "Imp"}, {"model", "19"},
                        {"type", "pistol"}, {"caliber", "9mm"}, {"source_name", "S"},
                        {"source_address", "A"}, {"source_ffl", "F1"}, {"transferee_name", "T"},
                        {"transferee_address", "B"}, {"transferee_ffl", "F2"},
                        {"form_4473_serial", "F-77"}, {"nics_reference", "N1"}, {"notes", "n"}}));
  // Gives the schema a number in corrects_event_id, where the other entries have null.
  check.add("POST", "/api/firearms/events",
            boss_.post("/api/firearms/events", {{"item_id", g.id},
                                                {"event_type", "correction"},
                                                {"corrects_event_id", first.id}}));
  // The recording answers hold just the posted item's history, so this listing is where the bare
  // item's entry gets checked.
  check.add("GET", "/api/firearms/events", boss_.get("/api/firearms/events"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
