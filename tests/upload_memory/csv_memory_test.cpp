// An import file's analysis costs bounded memory: the file is kept as its
// own text and where its records begin, not as a string per cell or row,
// and what reading it builds beside the body is reserved first. Forty
// analyses of a 25 MiB file at once, by an admin, against the real server:
// as many as the budget admits are read, the others are told to wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/routers/migration.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

class CsvFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = make_signed_in(db::EmployeeRole::admin);
  }
  std::string analysis(const std::string& csv) const {
    auto [body, type] = multipart_body({form_field("entity", "customers"),
                                        form_file("file", "people.csv", "text/csv", csv)});
    return post_request("/api/migration/analyze", type, body, admin_.token);
  }
  SignedIn admin_;
};

TEST_F(CsvFlood, FortyAnalysesOfAFullFileAtOnceStayBounded) {
  const std::size_t full = api::routers::migration::MAX_CSV_BYTES - 4096;
  // One short line a row: the most records a file can hold.
  std::string lines = "First\n";
  while (lines.size() + 2 <= full) lines += "a\n";
  // Bytes that are no UTF-8, each repaired into three: the most text.
  std::string bad = "First\n";
  while (bad.size() + 2 <= full) bad += "\xFF\n";
  // One cell of the whole file: the largest sample row.
  const std::string cell = "First\n" + std::string(full - 6, 'x');
  struct Shape {
    const char* name;
    const std::string* csv;
  };
  const Shape shapes[] = {{"short lines", &lines}, {"repaired lines", &bad}, {"one long cell", &cell}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string one = analysis(*shape.csv);
    ASSERT_EQ(send_at_once({&one}).statuses[200], 1) << server_->out;
    const std::uint64_t idle = quiet_rss();
    const std::vector<const std::string*> flood(kAtOnce, &one);
    EXPECT_GT(run_rounds(flood, idle, std::string("csv flood, ") + shape.name), 0);
  }
}

// A dry run of a full file of refused rows builds only the errors its
// answer carries, and counts the rest.
TEST_F(CsvFlood, FortyDryRunsOfAFileOfBadRowsAtOnceStayBounded) {
  const std::size_t full = api::routers::migration::MAX_CSV_BYTES - 4096;
  std::string csv = "first_name,last_name\n";
  csv.reserve(full);
  while (csv.size() + 3 <= full) csv += "a,\n";
  const long long rows = static_cast<long long>((csv.size() - 21) / 3);
  auto [body, type] = multipart_body({form_field("entity", "customers"),
                                      form_field("mapping", R"({"first_name":"first_name","last_name":"last_name"})"),
                                      form_field("commit", "false"),
                                      form_file("file", "people.csv", "text/csv", csv)});
  std::string().swap(csv);
  const std::string one = post_request("/api/migration/import", type, body, admin_.token);
  std::string().swap(body);
  {
    RawConnection c(port_);
    c.write(one);
    const TestResponse answer = c.read_response();
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const auto j = nlohmann::json::parse(answer.body);
    EXPECT_EQ(j["error_count"], rows);
    EXPECT_EQ(j["skipped"], rows);
    EXPECT_EQ(j["errors"].size(), 200u);
    EXPECT_EQ(j["errors"][199]["row"], 200);
  }
  const std::uint64_t idle = quiet_rss();
  const std::vector<const std::string*> flood(kAtOnce, &one);
  EXPECT_GT(run_rounds(flood, idle, "import flood, bad rows"), 0);
}

// The duplicate detector looks the stored customers up for the file's
// rows: a dry run of a two-row file over 200,000 stored customers costs
// what it costs over a handful, and still finds the one stored match.
TEST_F(CsvFlood, FortyDryRunsOfATwoRowFileCostNoMoreOverTwoHundredThousandCustomers) {
  const std::string csv = "First,Last,DL\nAnn,Lee,d-1\nBo,Ray,\n";
  auto [body, type] = multipart_body({form_field("entity", "customers"),
                                      form_field("mapping", R"({"first_name":"First","last_name":"Last","id_number":"DL"})"),
                                      form_field("commit", "false"),
                                      form_file("file", "people.csv", "text/csv", csv)});
  const std::string one = post_request("/api/migration/import", type, body, admin_.token);
  customer(db::Customer{.first_name = "Ann", .last_name = "Lee", .id_number = "D1"});
  const auto growth = [&](const std::string& tag) {
    RawConnection c(port_);
    c.write(one);
    const TestResponse answer = c.read_response();
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["duplicates"], 1) << answer.body.substr(0, 300);
    const std::uint64_t idle = quiet_rss();
    // As many as the room for whole-database work admits run; the others
    // are told to come back.
    Tally t;
    const std::uint64_t peak =
        peak_while(server_->pid(), [&] { t = send_at_once(std::vector<const std::string*>(kAtOnce, &one)); });
    EXPECT_GT(t.statuses[200], 0);
    EXPECT_EQ(t.statuses[200] + t.statuses[503], kAtOnce) << t.odd;
    EXPECT_EQ(t.busy_without_retry, 0);
    std::printf("[import detector, %s] idle %llu MiB, peak +%llu MiB; 200: %d, 503: %d\n", tag.c_str(),
                static_cast<unsigned long long>(idle / kMiB),
                static_cast<unsigned long long>((peak - std::min(peak, idle)) / kMiB), t.statuses[200],
                t.statuses[503]);
    return peak - std::min(peak, idle);
  };
  const std::uint64_t few = growth("a few customers");
  {
    db::Session s;
    s.exec("INSERT INTO customers (first_name, last_name, id_number, phone, email, address, notes) "
           "SELECT 'First' || g, 'Last' || g, 'D' || (g + 1000), '555' || lpad(g::text, 7, '0'), "
           "'person' || g || '@example.com', g || ' Main Street', repeat('n', 100) "
           "FROM generate_series(1, 200000) AS g");
    s.exec("ANALYZE customers");
    s.commit();
  }
  const std::uint64_t many = growth("200,000 customers");
  EXPECT_LT(many, few + 32 * kMiB);
}

}  // namespace
}  // namespace corvance::testing
