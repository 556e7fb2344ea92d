// halvek's LEADS, spot-price and migration commands, run as a process
// against the test database (GoldAPI faked on loopback).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "cli/shop_fixture.h"
#include "db/repository/customer_repo.h"
#include "db/repository/transaction_repo.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  const char* src = std::getenv("CORVANCE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/cli/fixtures/" + name;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class HalvekReports : public HalvekShop {
 protected:
  void SetUp() override {
    HalvekShop::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/halvek_leads_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(HalvekReports, LeadsExportWritesAPrivateFileAndPreviewListsUnreported) {
  ScopedEnv out("LEADS_OUTPUT_DIR", (dir_ / "leads").c_str());
  const auto pat = customer({.first_name = "Pat", .last_name = "Seller",
                             .id_type = db::IDType::drivers_license, .id_number = "D123"});
  const auto buy = transaction_repo::create_buy_with_item(
      {.description = "Silver tray", .cost_basis = Decimal("50.00")},
      {.customer_id = pat.id, .employee_id = ann_.id, .amount = Decimal("50.00")});
  const std::string day = to_iso(*buy.created_at).substr(0, 10);

  CliRun r = halvek({"leads", "export", "--date", day});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path file = dir_ / "leads" / ("leads_" + day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) + ".csv");
  EXPECT_EQ(r.out, "Generating LEADS report for " + day + "...\n✓ Report generated: " + file.string() +
                       "\nUpload this file to https://www.leadsonline.com\n");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(dir_ / "leads"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(has(slurp(file), "D123"));

  // A day without pawns or buys still gets its file (header only).
  CliRun empty = halvek({"leads", "export", "--date", "2025-3-7"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(has(empty.out, "Generating LEADS report for 2025-03-07...\n"));
  EXPECT_TRUE(fs::exists(dir_ / "leads" / "leads_20250307.csv"));

  for (const char* bad : {"2025-02-30", "03/07/2025", "2025-03-07x"}) {
    CliRun b = halvek({"leads", "export", "--date", bad});
    EXPECT_EQ(b.status, 1) << bad;
    EXPECT_EQ(b.out, "Invalid date format. Use YYYY-MM-DD.\n") << bad;
  }

  // Exporting reports nothing: the buy is still to be reported.
  CliRun preview = halvek({"leads", "preview"});
  EXPECT_EQ(preview.out, "\n1 transaction(s) to report:\n  [" + std::to_string(buy.id) + "] " + day +
                             " | buy | Seller, Pat | Silver tray | $50.00\n");
  EXPECT_EQ(halvek({"leads", "preview", "--date", "2025-03-07"}).out, "No pawn or buy transactions found.\n");
}

// GoldAPI's answers by symbol; a symbol without one answers 500.
class FakeGoldApi {
 public:
  explicit FakeGoldApi(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    server_.http.Get(R"(/api/(\w+)/USD)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = answers_.find(req.matches[1]);
      if (it == answers_.end()) {
        res.status = 500;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    server_.start();
  }
  std::string base() const { return server_.url("/api"); }

 private:
  std::map<std::string, std::string> answers_;
  LoopbackServer server_;
};

TEST_F(HalvekReports, SpotFetchLatestAndCalc) {
  EXPECT_EQ(halvek({"spot", "latest"}).out,
            "\nLatest spot prices:\n"
            "  Gold: no data — run 'halvek spot fetch' first\n"
            "  Silver: no data — run 'halvek spot fetch' first\n"
            "  Platinum: no data — run 'halvek spot fetch' first\n");

  FakeGoldApi api({{"XAU", R"({"price": 2345.67})"}, {"XPT", R"({"price": 901.5})"}});
  ScopedEnv base("GOLDAPI_BASE", api.base().c_str());
  {
    ScopedEnv no_key("GOLDAPI_KEY", nullptr);
    CliRun r = halvek({"spot", "fetch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("✗ Failed to fetch spot prices. Check your internet connection.\n")) << r.out;
    EXPECT_EQ(rows("spot_prices"), 0);
  }
  ScopedEnv key("GOLDAPI_KEY", "test-key");
  CliRun r = halvek({"spot", "fetch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Fetching spot prices from GoldAPI (")) << r.out;
  EXPECT_TRUE(has(r.out, "  Gold: $2345.6700/troy oz\n  Silver: fetch failed\n  Platinum: $901.5000/troy oz\n"
                         "\n✓ 2 spot price(s) saved to database.\n"))
      << r.out;
  EXPECT_EQ(rows("spot_prices"), 2);
  EXPECT_TRUE(has(halvek({"spot", "latest"}).out, "  Gold: $2345.6700/troy oz (fetched "));

  CliRun calc = halvek({"spot", "calc", "--weight", "10", "--purity", "0.585", "--margin", "0.70",
                        "--metal", "GOLD"});
  ASSERT_EQ(calc.status, 0) << calc.err;
  EXPECT_EQ(calc.out,
            "\nBuy price calculation:\n"
            "  Metal:       Gold\n"
            "  Spot price:  $2345.6700/troy oz\n"
            "  Weight:      10g (0.3215 troy oz)\n"
            "  Purity:      0.585 (58.5%)\n"
            "  Melt value:  $441.18\n"
            "  Margin:      70%\n"
            "  OFFER:       $308.82\n\n");
  // Prompts take the defaults; the margin's percentage rounds ties to even.
  EXPECT_TRUE(has(halvek({"spot", "calc", "--weight", "1", "--purity", "1"}, "0.125\n\n").out,
                  "  Margin:      12%\n"));
  // So do the troy ounces, a figure no column records: 1.00005 shows as 1.0000.
  EXPECT_TRUE(has(halvek({"spot", "calc", "--weight", "31.105055175", "--purity", "1", "--margin", "1", "--metal", "gold"}).out,
                  "  Weight:      31.105055175g (1.0000 troy oz)\n"));
  struct Case {
    const char* metal;
    std::string out;
  };
  for (const Case& c : {Case{"copper", "Invalid metal: copper\n"},
                        Case{"Silver", "No spot price for Silver. Run 'halvek spot fetch' first.\n"}}) {
    CliRun b = halvek({"spot", "calc", "--weight", "1", "--purity", "1", "--margin", "1", "--metal", c.metal});
    EXPECT_EQ(b.status, 1) << c.metal;
    EXPECT_EQ(b.out, c.out);
  }
}

TEST_F(HalvekReports, MigrateAnalyzeShowsTheAutomaticMapping) {
  CliRun r = halvek({"migrate", "analyze", "customers", fixture("customers.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n4 row(s), 5 column(s).\nColumns: First, Last, Cell, DOB, Cust No\n\n"
                                "Suggested mapping (our field <- your column):\n"
                                "  First name *  <- First\n  Last name *  <- Last\n  Phone    <- Cell\n"
                                "  Email    <- (skip)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "  Date of birth    <- DOB\n"));
  EXPECT_TRUE(r.out.ends_with("\n\n'*' = required. Run 'migrate import' to preview + commit.\n"));

  // The parser checks the entity and the path before anything runs.
  for (const auto& args : {std::vector<std::string>{"migrate", "analyze", "customer", fixture("customers.csv")},
                           std::vector<std::string>{"migrate", "analyze", "items", dir_.string()},
                           std::vector<std::string>{"migrate", "import", "items", (dir_ / "none.csv").string()}}) {
    CliRun bad = halvek(args);
    EXPECT_NE(bad.status, 0) << args[2];
    EXPECT_TRUE(bad.out.empty());
    EXPECT_FALSE(bad.err.empty());
  }
  // A file without a header row stops both commands, asking nothing.
  const std::string empty = (dir_ / "empty.csv").string();
  std::ofstream{empty};
  for (const char* cmd : {"analyze", "import"}) {
    std::vector<std::string> args{"migrate", cmd, "items", empty};
    if (std::string(cmd) == "import") args.push_back("--commit");
    CliRun e = halvek(args, "y\n");
    EXPECT_EQ(e.status, 1) << cmd;
    EXPECT_EQ(e.out, "") << cmd;
    EXPECT_TRUE(has(e.err, "No columns found — is this a CSV with a header row?")) << e.err;
  }
}

TEST_F(HalvekReports, MigrateImportDryRunThenCommit) {
  const std::string csv = fixture("customers.csv");
  CliRun dry = halvek({"migrate", "import", "customers", csv});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(rows("customers"), 0);
  EXPECT_TRUE(has(dry.out, "\nDry run — customers:\n  Total rows:   4\n  Would import: 2\n"
                           "  Already here: 1\n"))
      << dry.out;
  EXPECT_TRUE(has(dry.out, "\n  1 row(s) with problems:\n    row 3: First name is required\n")) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("\n  Re-run with --commit to write 3 row(s).\n")) << dry.out;
  EXPECT_FALSE(has(dry.out, "Customers matched/created"));

  CliRun declined = halvek({"migrate", "import", "customers", csv, "--commit"}, "\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.out, "Import customers from " + csv + " into the LIVE database? [y/N]: ");
  EXPECT_EQ(rows("customers"), 0);

  CliRun commit = halvek({"migrate", "import", "customers", csv, "--commit"}, "y\n");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_TRUE(has(commit.out, "\n✓ Imported — customers:\n  Total rows:   4\n  Imported: 2\n")) << commit.out;
  EXPECT_FALSE(has(commit.out, "Re-run"));
  auto ann = customer_repo::search_customers("ann lee");
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].import_ref, "C1");
  EXPECT_EQ(ann[0].phone, "(555) 123-4567");
  EXPECT_EQ(rows("customers"), 2);

  // Everything valid is now here already.
  CliRun again = halvek({"migrate", "import", "customers", csv});
  EXPECT_TRUE(has(again.out, "  Would import: 0\n  Already here: 3\n")) << again.out;
  EXPECT_TRUE(again.out.ends_with("\n  Re-run with --commit to write 3 row(s).\n"));

  // Loans report the borrowers matched and created.
  CliRun loans = halvek({"migrate", "import", "loans", fixture("loans.csv"), "--commit"}, "y\n");
  ASSERT_EQ(loans.status, 0) << loans.out << loans.err;
  EXPECT_TRUE(has(loans.out, "  Customers matched/created: 1/0\n")) << loans.out;
  EXPECT_TRUE(has(loans.out, "    row 2: Loan amount: not a number: 'abc'; Loan amount is required\n"))
      << loans.out;
  EXPECT_EQ(rows("loans"), 1);

  // Required fields the automatic mapping cannot place: nothing is asked
  // or imported, even with --commit.
  CliRun unmapped = halvek({"migrate", "import", "items", fixture("unmappable_items.csv"), "--commit"}, "y\n");
  EXPECT_EQ(unmapped.status, 1);
  EXPECT_EQ(unmapped.out,
            "✗ Could not auto-map required field(s): Description.\n"
            "  Rename the CSV header(s) or use the web Migration page to map by hand.\n");
  EXPECT_EQ(rows("items"), 1);  // the imported loan's pledge only
}

}  // namespace
}  // namespace corvance::testing
