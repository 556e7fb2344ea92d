// The book itself: appending entries, and listing them by view, date range,
// item and text, with each firearm's identity read from its item.
#include <gtest/gtest.h>

#include "db/repository/firearm_repo.h"
#include "firearms/fixtures.h"

namespace corvance {
namespace {

using namespace firearms_test;
using firearm_repo::ADEventOut;
using firearm_repo::ListFilter;
using Ids = std::vector<long long>;

// Reduces a listing to its ids, so one comparison checks both which entries came and in what
// order.
Ids ids(const std::vector<ADEventOut>& events) {
  Ids out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

class FirearmRepo : public FirearmsDb {};

TEST_F(FirearmRepo, RecordEventStoresWhatItIsGivenAndCommitsTheCallersSession) {
  auto g = gun();
  auto clerk = employee("Ann", "Teller");
  const Timestamp before = utc_now();

  db::Session s;
  // Earlier work of the caller, still pending on the session.
  s.exec("UPDATE items SET firearm_model = 'P320' WHERE id = $1", g.id);
  auto stored = firearm_repo::record_event(g.id, "Disposition?",  // stored unchecked
                                           {.source_name = "Pat", .notes = std::nullopt},
                                           clerk.id, &s);
  s.close();  // would roll back anything left uncommitted

  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(stored.event_type, "Disposition?");
  EXPECT_EQ(stored.employee_id, clerk.id);
  EXPECT_EQ(stored.source_name, "Pat");
  // Fields left out or given as nullopt are stored as null, not as empty text.
  EXPECT_FALSE(stored.occurred_at || stored.notes || stored.corrects_event_id);
  ASSERT_TRUE(stored.recorded_at);
  EXPECT_GE(*stored.recorded_at, before);
  // The new model survived the close, so record_event's commit took the caller's earlier UPDATE
  // with it. Work that a caller may still want to undo must not be pending on a session it passes
  // in.
  EXPECT_EQ(stored_item(g.id).firearm_model, "P320");
  EXPECT_EQ(count("SELECT count(*) FROM firearm_ad_events"), 1);

  // Without a session it commits its own; an unknown item is the
  // database's refusal, passed on.
  firearm_repo::record_event(g.id, "acquisition", {});
  EXPECT_EQ(count("SELECT count(*) FROM firearm_ad_events"), 2);
  EXPECT_THROW(firearm_repo::record_event(g.id + 1000, "acquisition", {}), db::DbError);

  // The book cannot be edited or emptied.
  db::Session edit;
  EXPECT_THROW(edit.exec("UPDATE firearm_ad_events SET notes = 'x' WHERE id = $1", stored.id),
               db::DbError);
  // PostgreSQL refuses every statement after a failed one until the transaction is rolled back.
  // Without this the DELETE would throw for that reason and prove nothing about the book.
  edit.rollback();
  EXPECT_THROW(edit.exec("DELETE FROM firearm_ad_events"), db::DbError);
}

class FirearmBook : public FirearmsDb {
 protected:
  // The tests name entries by id, 1 to 6 in the order they are made here, so a new entry belongs
  // at the end and the order must stay.
  void SetUp() override {
    FirearmsDb::SetUp();
    // The base set-up may skip the test, and returning from it does not stop this function; going
    // on would write without a usable database.
    if (IsSkipped()) return;
    g1 = item(db::Item{.description = "Pistol with scope",
                       .category = db::ItemCategory::firearms,
                       .serial_number = "SN-abc",
                       .firearm_manufacturer = "Glock",
                       .firearm_importer = "ImportCo",
                       .firearm_model = "19",
                       .firearm_type = "pistol",
                       .firearm_caliber = "9mm"});
    g2 = gun("Shotgun");
    clerk = employee("Ann", "Teller");
    // Entry 1. The name's literal is split because a hex escape takes in all hex digits that
    // follow, and the c of "clair" is one.
    auto e1 = entry({.item_id = g1.id, .event_type = "acquisition",
                     .occurred_at = at("2024-03-07T00:00:00"), .source_name = "\xC3\x89" "clair Dupont",
                     .employee_id = clerk.id, .notes = "estate sale"});
    // Entry 2, half a second before midnight: the last moments of a day must still count as that
    // day.
    entry({.item_id = g1.id, .event_type = "correction", .occurred_at = at("2024-03-07T23:59:59.5"),
           .corrects_event_id = e1.id});
    // Entry 3, exactly at the next midnight. It is typed a correction but corrects no entry, so it
    // counts as an original.
    entry({.item_id = g1.id, .event_type = "correction", .occurred_at = at("2024-03-08T00:00:00")});
    // Entry 4, the reverse: typed an acquisition, yet it points at entry 1 and so counts as a
    // correction. It has no date.
    entry({.item_id = g1.id, .event_type = "acquisition", .corrects_event_id = e1.id});
    // Entry 5 has the same time as entry 1, which leaves the order of the two to their ids.
    entry({.item_id = g2.id, .event_type = "disposition", .occurred_at = at("2024-03-07T00:00:00"),
           .transferee_name = "Bob"});
    entry({.item_id = g2.id, .event_type = "acquisition"});
  }
  db::Item g1, g2;
  db::Employee clerk;
};

TEST_F(FirearmBook, FiltersAndOrder) {
  struct Case {
    const char* name;
    ListFilter filter;
    Ids expected;
  };
  // The end day is taken whole: for 2024-03-07, entry 2 at 23:59:59.5 is in and entry 3 at 00:00
  // on the 8th is out. Undated entries 4 and 6 drop out as soon as either bound is given, though
  // they are listed without one.
  const std::vector<Case> cases = {
      {"all: newest first, same time by id, undated last", {}, {3, 2, 5, 1, 6, 4}},
      {"originals follow corrects_event_id, not the type", {.view = "originals"}, {3, 5, 1, 6}},
      {"corrections", {.view = "corrections"}, {2, 4}},
      {"a view word in capitals filters nothing", {.view = "Originals"}, {3, 2, 5, 1, 6, 4}},
      {"one whole day, midnight of the next excluded",
       {.start = testing::day("2024-03-07"), .end = testing::day("2024-03-07")}, {2, 5, 1}},
      {"start only", {.start = testing::day("2024-03-08")}, {3}},
      {"end only", {.end = testing::day("2024-03-06")}, {}},
      {"start after end", {.start = testing::day("2024-03-08"), .end = testing::day("2024-03-07")}, {}},
      {"item", {.item_id = g2.id}, {5, 6}},
      {"item 0 filters nothing", {.item_id = 0}, {3, 2, 5, 1, 6, 4}},
      {"item and view", {.item_id = g1.id, .view = "originals"}, {3, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(firearm_repo::list_events(c.filter)), c.expected) << c.name;
}

TEST_F(FirearmBook, TextSearch) {
  struct Case {
    std::string query;
    Ids expected;
  };
  // A match on the item's serial or manufacturer brings all four entries of that item, 1 to 4,
  // whereas a source or transferee name brings just the entry that holds it. No single field
  // contains "abc glock", so the fields are searched together.
  const std::vector<Case> cases = {
      {" sn-ABC ", {3, 2, 1, 4}},    // trimmed, any case, serial
      {"   ", {3, 2, 5, 1, 6, 4}},   // blanks only: every entry
      {"", {3, 2, 5, 1, 6, 4}},
      {"abc glock", {3, 2, 1, 4}},   // across serial and manufacturer
      {"\xC3\x89" "CLAIR", {1}},     // non-ASCII capitals fold too
      {"bob", {5}},                  // transferee
      {"scope", {}},                 // description is not searched,
      {"9mm", {}},                   // nor the caliber,
      {"importco", {}},              // the importer,
      {"estate", {}},                // or the notes
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(firearm_repo::list_events({.query = c.query})), c.expected) << "'" << c.query << "'";
}

TEST_F(FirearmBook, ListedEntriesCarryTheItemsCurrentIdentityAndTheEmployee) {
  {
    db::Session s;
    // Changed after the entries were made, so the listing shows whether it reads the item as it is
    // now or as it was then.
    s.exec("UPDATE items SET firearm_model = '19 Gen5' WHERE id = $1", g1.id);
    // An entry whose item and employee are gone.
    s.exec("SET LOCAL session_replication_role = replica");
    // In the replica role PostgreSQL does not fire ordinary triggers, its foreign-key checks among
    // them, so ids that no row has can be stored. SET LOCAL ends with this transaction, and later
    // statements are checked again.
    s.exec("INSERT INTO firearm_ad_events (item_id, event_type, employee_id, notes) "
           "VALUES (999999, 'acquisition', 888888, 'orphan')");
    s.commit();
  }
  auto all = firearm_repo::list_events();
  // The orphan is listed too: an entry never drops out of the book because its item is missing.
  // The order is now 3, 2, 5, 1, 7, 6, 4, which the indexes below rely on.
  ASSERT_EQ(all.size(), 7u);
  const ADEventOut& first = all[3];  // entry 1
  ASSERT_EQ(first.id, 1);
  EXPECT_FALSE(first.is_correction);
  EXPECT_EQ(first.description, "Pistol with scope");
  EXPECT_EQ(first.manufacturer, "Glock");
  EXPECT_EQ(first.importer, "ImportCo");
  EXPECT_EQ(first.model, "19 Gen5");
  EXPECT_EQ(first.type, "pistol");
  EXPECT_EQ(first.caliber, "9mm");
  EXPECT_EQ(first.serial_number, "SN-abc");
  EXPECT_EQ(first.employee, "Ann Teller");
  EXPECT_EQ(first.occurred_at, at("2024-03-07T00:00:00"));

  const ADEventOut& correction = all[1];  // entry 2
  EXPECT_TRUE(correction.is_correction);
  EXPECT_EQ(correction.corrects_event_id, 1);
  // Entry 2 was made without an employee, which gives no name at all rather than a blank one.
  EXPECT_FALSE(correction.employee);

  const ADEventOut& orphan = all[4];  // undated, highest id first
  ASSERT_EQ(orphan.id, 7);
  EXPECT_EQ(orphan.notes, "orphan");
  // What would come from the missing item and employee is absent, while the entry's own notes are
  // still there.
  EXPECT_FALSE(orphan.description || orphan.manufacturer || orphan.serial_number || orphan.employee);
  // Missing item values search as empty text.
  EXPECT_EQ(firearm_repo::list_events({.query = " "}).size(), 7u);
  // The word stands only in the notes, which are not searched, so even the entry that holds it is
  // not found.
  EXPECT_EQ(firearm_repo::list_events({.query = "orphan"}).size(), 0u);
}

}  // namespace
}  // namespace corvance
