// The daily CSV file and the unreported pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "db/repository/leads_repo.h"
#include "fixtures.h"
#include "integrations/leads/exporter.h"

namespace corvance::leads_test {
namespace {

namespace fs = std::filesystem;
using db::TransactionType;

// Binary mode hands the bytes over untouched, so the CRLF line ends can be compared exactly. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permission bits. If stat fails, the zeroed
  // struct gives 0, which matches neither expected mode.
  return st.st_mode & 0777;
}
std::vector<long long> ids_of(const std::vector<db::Transaction>& rows) {
  std::vector<long long> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

constexpr const char* kHeader =
    "TransactionDate,TransactionTime,TransactionType,LastName,FirstName,DateOfBirth,IDType,IDNumber,"
    "IDState,Address,City,State,ZIP,ItemDescription,SerialNumber,Category,Amount\r\n";

using Export = LeadsDb;

TEST_F(Export, OneDaysPawnsAndBuysAsAPrivateCsvFile) {
  // Comma, double quote and line break are what force a CSV cell into quotes, with inner quotes
  // doubled. This customer has nothing but a name, so the eight cells from DateOfBirth to ZIP come
  // out empty.
  auto quirky = customer({.first_name = "Jo, \"JJ\"", .last_name = "O'Neil\nSr"});
  auto tv = item({.description = "TV", .category = db::ItemCategory::electronics, .serial_number = "S-1"});
  // One microsecond before the day. Together with the rows at 00:00:00, at 23:59:59.999999 and at
  // the next midnight it pins the range: the day's first instant counts, the next day's does not.
  txn(TransactionType::pawn, "2024-01-04 23:59:59.999999");
  auto first = txn(TransactionType::buy, "2024-01-05 00:00:00", "125.00", std::nullopt, tv.id);
  auto odd = txn(TransactionType::pawn, "2024-01-05 10:05:07.345", "7.50", std::nullopt, std::nullopt, quirky.id);
  txn(TransactionType::sale, "2024-01-05 11:00:00");
  txn(TransactionType::redemption, "2024-01-05 11:00:00");
  auto lost = txn(TransactionType::buy, "2024-01-05 12:00:00", "1.00");
  auto last = txn(TransactionType::buy, "2024-01-05 23:59:59.999999", "2.00");
  txn(TransactionType::buy, "2024-01-06 00:00:00");
  // The transaction outlives its item. It must stay in the report with empty description, serial
  // and category cells, not vanish as it would through an inner join.
  forget("items", lost.item_id);

  const auto rows = exporter::get_transactions_for_date(testing::day("2024-01-05"));
  EXPECT_EQ(ids_of(rows), (std::vector<long long>{first.id, odd.id, lost.id, last.id}));

  const std::string path = exporter::generate_daily_report(testing::day("2024-01-05"));
  EXPECT_EQ(path, (output_dir() / "leads_20240105.csv").string());
  // Fractions of a second are cut, not rounded: 10:05:07.345 is written as 10:05:07 and
  // 23:59:59.999999 as 23:59:59, so a late row cannot slip into the next day.
  EXPECT_EQ(slurp(path),
            std::string(kHeader) +
                "2024-01-05,00:00:00,buy,Lee,Ann,1980-07-04,drivers_license,D123,TX,1 Main St,Austin,TX,78701,"
                "TV,S-1,electronics,125.00\r\n"
                "2024-01-05,10:05:07,pawn,\"O'Neil\nSr\",\"Jo, \"\"JJ\"\"\",,,,,,,,,Gold ring,,,7.50\r\n"
                "2024-01-05,12:00:00,buy,Lee,Ann,1980-07-04,drivers_license,D123,TX,1 Main St,Austin,TX,78701,"
                ",,,1.00\r\n"
                "2024-01-05,23:59:59,buy,Lee,Ann,1980-07-04,drivers_license,D123,TX,1 Main St,Austin,TX,78701,"
                "Gold ring,,,2.00\r\n");
  // The file holds names, addresses and ID numbers, so file and folder are open to their owner
  // alone.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(output_dir()), 0700u);
  EXPECT_TRUE(ledger().empty());  // the file-only export records nothing

  // A customer row that is missing empties all ten customer fields.
  forget("customers", seller_.id);
  // The second run writes to the same path, so path still names the file to read.
  exporter::generate_daily_report(testing::day("2024-01-05"));
  EXPECT_NE(slurp(path).find("\r\n2024-01-05,23:59:59,buy,,,,,,,,,,,Gold ring,,,2.00\r\n"), std::string::npos);
}

TEST_F(Export, GeneratingRecordsAPendingReportOfExactlyWhatWasWritten) {
  auto a = txn(TransactionType::pawn, "2024-02-01 09:00:00");
  auto b = txn(TransactionType::buy, "2024-02-01 08:00:00");
  auto g = exporter::generate_and_record(testing::day("2024-02-01"));
  EXPECT_EQ(g.filename, (output_dir() / "leads_20240201.csv").string());
  // Rows are sorted by time, not by id: b was stored after a but happened an hour earlier.
  EXPECT_EQ(g.transaction_ids, (std::vector<long long>{b.id, a.id}));
  EXPECT_EQ(g.count, 2);

  // Again, after another pawn of the day: the file is replaced, a second
  // pending report names the same path with its own ids.
  auto c = txn(TransactionType::pawn, "2024-02-01 10:00:00");
  auto again = exporter::generate_and_record(testing::day("2024-02-01"));
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, g.report_id);
  EXPECT_EQ(rows[1].id, again.report_id);
  EXPECT_EQ(rows[0].filename, rows[1].filename);
  EXPECT_EQ(rows[0].transaction_ids, leads_repo::ids_text({b.id, a.id}));
  EXPECT_EQ(rows[1].transaction_ids, leads_repo::ids_text({b.id, a.id, c.id}));
  for (const auto& r : rows) EXPECT_EQ(r.status, db::LeadsReportStatus::pending);
  std::string content = slurp(g.filename);
  // Four line ends are the header and three rows. Appending to the first file, which had three
  // lines, would give seven.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4);
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(output_dir()))
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();

  // A day without pawns or buys: only the header, an empty list, count 0.
  auto empty = exporter::generate_and_record(testing::day("2024-02-02"));
  EXPECT_EQ(slurp(empty.filename), kHeader);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(ledger().back().transaction_ids, "[]");
}

TEST_F(Export, TheUnreportedPoolIsEveryPawnAndBuyNoSubmittedReportLists) {
  auto late = txn(TransactionType::pawn, "2024-03-02 09:00:00");
  auto early = txn(TransactionType::buy, "2023-01-01 09:00:00");
  auto mid = txn(TransactionType::pawn, "2024-01-01 09:00:00");
  txn(TransactionType::sale, "2024-01-01 09:00:00");
  txn(TransactionType::renewal, "2024-01-01 09:00:00");
  // Sorted by time, oldest first, though the rows were stored in another order; the sale and the
  // renewal are left out.
  EXPECT_EQ(ids_of(exporter::get_unreported_transactions()), (std::vector<long long>{early.id, mid.id, late.id}));

  // Being listed in a pending report changes nothing: all three stay in the pool until
  // mark_submitted takes mid out. A report created as submitted, even without a file name, takes
  // late out at once.
  auto pending = leads_repo::create_report("x.csv", {mid.id});
  EXPECT_EQ(exporter::get_unreported_transactions().size(), 3u);
  leads_repo::mark_submitted(pending.id);
  leads_repo::create_report(std::nullopt, {late.id}, db::LeadsReportStatus::submitted);
  EXPECT_EQ(ids_of(exporter::get_unreported_transactions()), (std::vector<long long>{early.id}));
}

TEST_F(Export, OnlyFilesOfTheExportFolderAreServed) {
  // The day has no transactions, but generate_and_record still writes a file with just the header,
  // which is enough to serve.
  auto g = exporter::generate_and_record(testing::day("2024-04-01"));
  ASSERT_TRUE(exporter::file_in_output_dir(g.filename));
  // The answer is the resolved path, so the expected one is resolved too, in case the scratch
  // folder is itself reached through a link.
  EXPECT_EQ(*exporter::file_in_output_dir(g.filename), fs::canonical(g.filename));

  const fs::path outside = output_dir().parent_path() / "secret.txt";
  std::ofstream(outside) << "not for download";
  // The link's own name lies inside the folder and its target outside, so a check on the path's
  // text would let it through. The path has to be resolved before it is compared.
  fs::create_symlink(outside, output_dir() / "link.csv");
  for (const std::string& stored :
       {std::string(), outside.string(), (output_dir() / ".." / "secret.txt").string(),
        (output_dir() / "link.csv").string(), (output_dir() / "missing.csv").string(),
        output_dir().string(), std::string("/etc/passwd")})
    EXPECT_FALSE(exporter::file_in_output_dir(stored)) << stored;
  // The folder is shared by the tests of this process; a link left behind would make
  // create_symlink throw if this test ran again.
  fs::remove(output_dir() / "link.csv");
}

}  // namespace
}  // namespace corvance::leads_test
