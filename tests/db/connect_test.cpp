// What every database connection opens with: the configured address as the
// user wrote it (URL or key=value), with our time-outs added only where it
// sets none.
#include <gtest/gtest.h>

#include <map>

#include "db/connect.h"
#include "db/session.h"

namespace corvance {
namespace {

std::map<std::string, std::string> as_map(const db::ConnectParams& p) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < p.keywords.size(); ++i) {
    EXPECT_FALSE(out.count(p.keywords[i])) << "given twice: " << p.keywords[i];
    out[p.keywords[i]] = p.values[i];
  }
  return out;
}

TEST(ConnectParams, OursAreAddedWhereTheAddressSetsNone) {
  const std::map<std::string, std::string> ours = {
      {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "10"},
      {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
  };
  struct Case {
    const char* what;
    const char* conninfo;
    std::map<std::string, std::string> expected;  // beside ours, which these replace
  };
  const Case cases[] = {
      {"key=value", "host=db.example port=5433 dbname=shop",
       {{"host", "db.example"}, {"port", "5433"}, {"dbname", "shop"}}},
      {"URL with its own settings as query parameters",
       "postgresql://clerk:s%20cret@db.example:5433/shop?keepalives_idle=60&connect_timeout=3",
       {{"user", "clerk"},
        {"password", "s cret"},
        {"host", "db.example"},
        {"port", "5433"},
        {"dbname", "shop"},
        {"keepalives_idle", "60"},
        {"connect_timeout", "3"}}},
      {"key=value turning keep-alives off", "dbname=shop keepalives=0 tcp_user_timeout=0",
       {{"dbname", "shop"}, {"keepalives", "0"}, {"tcp_user_timeout", "0"}}},
      {"nothing: libpq's defaults and ours", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> want = ours;
    for (const auto& [k, v] : c.expected) want[k] = v;
    EXPECT_EQ(as_map(db::connect_params(c.conninfo)), want);
  }
  // A backup's target, given as keywords and values apart, gets them too.
  std::map<std::string, std::string> want = ours;
  want["host"] = "db.example";
  want["password"] = "it's";
  EXPECT_EQ(as_map(db::connect_params({{"host", "db.example"}, {"password", "it's"}})), want);
}

TEST(ConnectParams, AnUnreadableAddressIsRefusedWithoutItsPassword) {
  try {
    db::connect_params("password=hunter2 host='unterminated");
    FAIL() << "accepted";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "08001");
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvance
