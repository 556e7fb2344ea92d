// The report ledger: which transactions count as reported, and how reports
// are written, listed and confirmed.
#include <gtest/gtest.h>

#include "db/repository/leads_repo.h"
#include "fixtures.h"

namespace corvance::leads_test {
namespace {

using db::LeadsReportStatus;

class Ledger : public LeadsDb {
 protected:
  // Stores a row directly instead of through create_report, so a test can plant list texts that
  // create_report would not write and choose the report's time. Without a time the column stays
  // null.
  static db::LeadsReport raw(std::optional<std::string> ids, LeadsReportStatus status,
                             std::optional<std::string> reported_at = std::nullopt) {
    return committed(db::LeadsReport{.reported_at = reported_at ? std::optional(at(*reported_at)) : std::nullopt,
                                     .transaction_ids = std::move(ids),
                                     .status = status});
  }
};

TEST_F(Ledger, OnlySubmittedReportsCountAndUnreadableListsAreSkipped) {
  EXPECT_TRUE(leads_repo::get_reported_transaction_ids().empty());
  raw("[4, 5]", LeadsReportStatus::pending);
  raw("[6]", LeadsReportStatus::failed);
  raw(std::nullopt, LeadsReportStatus::submitted);
  raw("", LeadsReportStatus::submitted);
  raw("[]", LeadsReportStatus::submitted);
  raw("not json", LeadsReportStatus::submitted);
  raw("42", LeadsReportStatus::submitted);
  raw("{\"a\": 1}", LeadsReportStatus::submitted);
  // Reading stops at the first element that is no number and keeps what came before: 7 counts, 9
  // does not. The null and the nested list below cut their lists short in the same way, leaving 20
  // and 30.
  raw("[7, \"x\", 9]", LeadsReportStatus::submitted);
  // Numbers in quotes are accepted and fractions are cut toward zero, so this list gives 12, 13
  // and -2.
  raw("[\"12\", 13.9, -2.5]", LeadsReportStatus::submitted);
  raw("[20, null, 21]", LeadsReportStatus::submitted);
  raw("[30, [31], 32]", LeadsReportStatus::submitted);
  EXPECT_EQ(leads_repo::get_reported_transaction_ids(), (std::set<long long>{7, 12, 13, -2, 20, 30}));
}

TEST_F(Ledger, ReportsKeepTheirIdsAsGivenAndStartPending) {
  const Timestamp before = utc_now();
  auto r = leads_repo::create_report("leads_exports/leads_20240105.csv", {5, 3, 5});
  EXPECT_GT(r.id, 0);
  ASSERT_TRUE(r.reported_at);
  EXPECT_GE(*r.reported_at, before);
  // The list is stored as given, neither sorted nor freed of duplicates.
  EXPECT_EQ(r.transaction_ids, "[5, 3, 5]");
  EXPECT_EQ(r.status, LeadsReportStatus::pending);
  EXPECT_EQ(r.notes, std::nullopt);
  EXPECT_EQ(leads_repo::create_report(std::nullopt, {}).transaction_ids, "[]");

  // With a caller's session the write commits what that session held.
  db::Session s;
  s.exec("INSERT INTO leads_reports (notes) VALUES ('probe')");
  // The call commits the session it is given, so the probe row inserted before it is saved as well
  // and the rollback has nothing left to undo.
  leads_repo::create_report(std::nullopt, {1}, LeadsReportStatus::submitted, "n", &s);
  s.rollback();
  EXPECT_EQ(count("SELECT count(*) FROM leads_reports WHERE notes = 'probe'"), 1);
}

TEST_F(Ledger, ConfirmingAReportMovesItsTransactionsOutOfThePool) {
  auto pending = leads_repo::create_report("f.csv", {4, 5}, LeadsReportStatus::pending, "generated");
  EXPECT_FALSE(leads_repo::get_reported_transaction_ids().count(4));

  // A missing note and an empty one both keep the old text. The second pass also confirms a report
  // that is already submitted, which succeeds and leaves its time alone.
  for (auto notes : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = leads_repo::mark_submitted(pending.id, notes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, LeadsReportStatus::submitted);
    EXPECT_EQ(r->notes, "generated");
    EXPECT_EQ(r->reported_at, pending.reported_at);
  }
  EXPECT_EQ(leads_repo::get_reported_transaction_ids(), (std::set<long long>{4, 5}));
  EXPECT_EQ(leads_repo::mark_submitted(pending.id, "uploaded by hand")->notes, "uploaded by hand");

  // An unknown id gives an empty result and creates no row, as the list of one report shows.
  EXPECT_FALSE(leads_repo::mark_submitted(pending.id + 100, "x"));
  EXPECT_FALSE(leads_repo::get_report(pending.id + 100));
  EXPECT_EQ(leads_repo::list_reports().size(), 1u);
}

TEST_F(Ledger, NewestReportFirst) {
  // The rows are stored as oldest, newest, middle, so neither rising nor falling id order could
  // pass for the order by time.
  auto old_one = raw("[1]", LeadsReportStatus::pending, "2024-01-05 10:00:00");
  auto newest = raw("[2]", LeadsReportStatus::pending, "2024-03-01 10:00:00");
  auto middle = raw("[3]", LeadsReportStatus::pending, "2024-02-01 10:00:00");
  std::vector<long long> ids;
  for (const auto& r : leads_repo::list_reports()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<long long>{newest.id, middle.id, old_one.id}));
}

}  // namespace
}  // namespace corvance::leads_test
