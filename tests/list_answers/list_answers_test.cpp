// The lists answer as they read their rows, page by page, into memory or
// past a megabyte into a spool file, and their answers read byte for byte
// as they did when each list was built whole (as e596a97 built them, for
// the same rows): every key in its order, every number's text, every
// order of rows, the walk-in left out, ties kept as the table holds them.
// Lists whose rows carry figures of today (a loan's interest owed, a
// layaway's days left) are held to the answers their rows give one at a
// time instead.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/list_answer.h"
#include "api/spool.h"
#include "core/encoding.h"
#include "list_answers/shop_rows.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

struct Case {
  const char* path;
  bool admin = false;  // else a clerk (an associate: the log without its money)
};

const Case kCases[] = {
    {"/api/customers"},
    {"/api/customers/search?q=smi"},
    {"/api/customers/search?q=o%201"},
    {"/api/customers/1/profile"},
    {"/api/items"},
    {"/api/items?status="},
    {"/api/items?status=sold"},
    {"/api/items?hold=active"},
    {"/api/items?hold=exclude&status="},
    {"/api/transactions", true},
    {"/api/transactions?sort=customer&order=asc", true},
    {"/api/transactions?sort=amount", true},
    {"/api/transactions?sort=register&order=asc", true},
    {"/api/transactions?type=sale&tender=check", true},
    {"/api/transactions"},
    {"/api/transactions?sort=amount&order=asc"},
    {"/api/loans/1/history"},
    {"/api/firearms/events", true},
    {"/api/firearms/events?view=corrections", true},
    {"/api/firearms/events?query=seller", true},
};

struct Recorded {
  std::size_t bytes;
  const char* sha256;
};
using Answers = std::map<std::string, Recorded>;

// What e596a97 answered for kCases over seed_shop_rows(60, 3), but for the
// customers of one last name, which now come in the order they were added
// (e596a97 gave them in whatever order its plan read them) ...
const Answers kKeptInMemory = {
    {"clerk /api/customers", {31303, "db93cb371e86ccaa69a18e218711119f7fb5c97324883ce83538f1c11ac5a80f"}},
    {"clerk /api/customers/search?q=smi", {8399, "5ed404853faf21ef1f49b4e966ca91d9606ecb9017846301f1638558997ffac2"}},
    {"clerk /api/customers/search?q=o%201", {2069, "ebf6b58e00e2a55474935447d5ce31a6e1d525f3e7e64830acb13d80fa7355ed"}},
    {"clerk /api/customers/1/profile", {3227, "5837d655c4817ff5cfad9f53d7439b5289e48ef75495e0037a47a023eb9d42ad"}},
    {"clerk /api/items", {11776, "188cebe8b23b901c9d60dc1c908bc114183c64c16be4938c67f2e1177336abb4"}},
    {"clerk /api/items?status=", {11776, "188cebe8b23b901c9d60dc1c908bc114183c64c16be4938c67f2e1177336abb4"}},
    {"clerk /api/items?status=sold", {3864, "e54c66e1e13f13e10902382c4338f55a1fc7839e49d2c8a4dd0276f4dab305f5"}},
    {"clerk /api/items?hold=active", {1673, "a5e2a9e9d0302f04e530a65631b78f088a3a680d35a81e565ac5e9f96cea8d4e"}},
    {"clerk /api/items?hold=exclude&status=", {20406, "81f4b3efd40ae2161dd0f72eb5cc2223494639d7ecbb8b33c7e9ae4d87ea5f95"}},
    {"admin /api/transactions", {26661, "746c7ebaaf2cf2e9c206809d1f8722e68f63a4a4e189057bbec3cee3af450e8b"}},
    {"admin /api/transactions?sort=customer&order=asc", {26661, "fbdd8dd38faf2d1a961be99242393dba15045ba16c5d966aece7289de379950b"}},
    {"admin /api/transactions?sort=amount", {26661, "746c7ebaaf2cf2e9c206809d1f8722e68f63a4a4e189057bbec3cee3af450e8b"}},
    {"admin /api/transactions?sort=register&order=asc", {26661, "930c3d4854dfb0c6b6aec0a764dcc95077d710fda40f2c54ea8f9eacc3ded2be"}},
    {"admin /api/transactions?type=sale&tender=check", {2631, "10969d520dc11fba2e27fa4acccc9ebddc469385a0ba51323f63e787ddc73ff4"}},
    {"clerk /api/transactions", {27677, "9bf75b4f48cf3c9ba0ef7beab332350934b1be28edfc3a8f44463ab90fee475f"}},
    {"clerk /api/transactions?sort=amount&order=asc", {27677, "c858aeb9c1d869b46f2618759b5b4e55930ab237a427bfc5587a1c6277150131"}},
    {"clerk /api/loans/1/history", {6632, "6e4ce26eb4433d7d28f1269933ccc09fa6981d61f4b3140b2759e745679a7ab5"}},
    {"admin /api/firearms/events", {16490, "02a2543e83bb975779956096e660605f0004906c0826625cfc2ad1556310326e"}},
    {"admin /api/firearms/events?view=corrections", {5001, "fec012b9417fe2e4edcb3c024500e84cbdaf06e025f874f4782f1aa04185dc15"}},
    {"admin /api/firearms/events?query=seller", {8227, "2535662c700f0802d4146917cccfb58bea05d49317f793ae550895952c4b2b94"}},
};
// ... and over seed_shop_rows(3000, 40).
const Answers kPastTheSpill = {
    {"clerk /api/customers", {2551816, "80e0da21c932c52a14b41a41511553a908a44b3295e00150ecde269806b477b7"}},
    {"clerk /api/customers/search?q=smi", {728626, "8831b3c48b443cb550142f65244db8e4dad99b4b6571aee6348ced77cc3d84e0"}},
    {"clerk /api/customers/search?q=o%201", {375793, "73432dca425d7a529c2a0a89f272c452e44e16ff2e328363d662947d50d0b104"}},
    {"clerk /api/customers/1/profile", {29779, "324c68195e13bd934f7279853571191717323992be7250c8cac141998d62a406"}},
    {"clerk /api/items", {1089508, "6d7306d808a20f23c2eb39f7f2a129a4ab949a8d2b9bf25c90a51915408b8dbc"}},
    {"clerk /api/items?status=", {1089508, "6d7306d808a20f23c2eb39f7f2a129a4ab949a8d2b9bf25c90a51915408b8dbc"}},
    {"clerk /api/items?status=sold", {397520, "d5937af9776ace3912ecfab862677c129307a529144039df8441a348279da282"}},
    {"clerk /api/items?hold=active", {157617, "e333c949948dc45772365f1da5d34a2d682e02e5523b6d99f2da73a476009c66"}},
    {"clerk /api/items?hold=exclude&status=", {2009386, "87d801f0fdf59b8bca11da6cfcf31b2e3a34d7cd6af9dd21ec1255f46d7d3aeb"}},
    {"admin /api/transactions", {1608649, "4b742a13573ab2c6d16108996d73569cf2f3c9eb98125b9d8ae1385437de1271"}},
    {"admin /api/transactions?sort=customer&order=asc", {1608649, "279b7a55040017f1f066d8311ef168c46863457878603e8ec3ba566364adc991"}},
    {"admin /api/transactions?sort=amount", {1608649, "84bb16de6b2b26a3f7ba7e1a9c04cb14ccc65af9ff2dbd5ff99c4eb2166d7b2c"}},
    {"admin /api/transactions?sort=register&order=asc", {1608649, "ea09a92f257766dc19437568b71479b6ea05598047bca61ff4812d6e8dfd854a"}},
    {"admin /api/transactions?type=sale&tender=check", {144524, "550ce1c82f27f5cb220492ed1329fc3b4381e4ecbadbfcbd1017729cf7893d1b"}},
    {"clerk /api/transactions", {1407452, "ef83946faaafc3377d0cd2a37834409d41bf6724483ebd59c21ca8846eef8bff"}},
    {"clerk /api/transactions?sort=amount&order=asc", {1407452, "0d1c3a5cc18dbecbcb03ef93dd9f978d4d0984a23f2f61ff7ec3456aea685209"}},
    {"clerk /api/loans/1/history", {840309, "d5daff1570a30c07d79e9ffe4d40950b016ecdf6ba0f6fa268680b84b3b3c0b5"}},
    {"admin /api/firearms/events", {1607335, "173a682daccc568068e881c70ecc7f22688f74f48597b5e04df0e37fd719df24"}},
    {"admin /api/firearms/events?view=corrections", {538431, "530910eed8f2b6c636968bef9e04bb7691e02914d1ebd25d98582f7cf8dff599"}},
    {"admin /api/firearms/events?query=seller", {797994, "9e87b405b4de7562a9f9c7d97ece041e2a3e8bb6b1409f0bcbe8a83f371d390b"}},
};

// Lists whose rows carry today's figures, beside the answer each row gives
// alone and the statement that orders them.
struct OneByOne {
  const char* path;
  const char* row_path;  // + the row's id
  const char* ids;
};
const OneByOne kOneByOne[] = {
    {"/api/loans", "/api/loans/",
     "SELECT id FROM loans WHERE status IN ('open', 'renewed') ORDER BY due_at, id"},
    {"/api/loans/overdue", "/api/loans/",
     "SELECT id FROM loans WHERE status IN ('open', 'renewed') AND due_at < now() AT TIME ZONE 'UTC' "
     "ORDER BY due_at, id"},
    {"/api/layaways", "/api/layaways/", "SELECT id FROM layaways ORDER BY opened_at DESC, id DESC"},
    {"/api/layaways?status=partially_paid", "/api/layaways/",
     "SELECT id FROM layaways WHERE status = 'partially_paid' ORDER BY opened_at DESC, id DESC"},
};

std::string key_of(const Case& c) { return std::string(c.admin ? "admin " : "clerk ") + c.path; }

class ListAnswers : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    truncate_tables(s,
                    "firearm_ad_events, loan_events, layaway_payments, layaways, loans, transactions, items, "
                    "customers, cash_drawer_sessions, registers");
    s.commit();
    setting("firearm_ad_enabled", "true");
    clerk_ = make_signed_in(db::EmployeeRole::associate);
    admin_ = make_signed_in(db::EmployeeRole::admin);
  }

  void seed(int rows, int text) {
    db::Session s;
    seed_shop_rows(s, rows, text);
    s.commit();
  }

  TestResponse get(const std::string& path, bool admin) const {
    TestClient c;
    c.with_token(admin ? admin_.token : clerk_.token);
    return c.get(path);
  }

  // Every case as recorded; returns how many went past the spill size.
  int expect_recorded(const Answers& recorded) const {
    int spilled = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(key_of(c));
      const TestResponse r = get(c.path, c.admin);
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
      EXPECT_FALSE(r.cut_short);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      const auto it = recorded.find(key_of(c));
      const std::string sha = security::sha256_hex(r.body);
      // Written as a line of the table above, to be read side by side.
      const std::string seen = "{\"" + key_of(c) + "\", {" + std::to_string(r.body.size()) + ", \"" + sha + "\"}},";
      if (it == recorded.end()) {
        ADD_FAILURE() << "no recorded answer; this one is " << seen;
        continue;
      }
      EXPECT_EQ(r.body.size(), it->second.bytes) << seen;
      EXPECT_EQ(sha, it->second.sha256) << seen;
      if (r.body.size() > api::ListAnswer::SPILL_BYTES) ++spilled;
    }
    return spilled;
  }

  void expect_one_by_one() const {
    for (const OneByOne& c : kOneByOne) {
      SCOPED_TRACE(c.path);
      const TestResponse list = get(c.path, false);
      ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
      std::string whole = "[";
      db::Session s;
      for (db::Row row : s.exec(c.ids)) {
        if (whole.size() > 1) whole += ",";
        const TestResponse one = get(c.row_path + row[0].text(), false);
        ASSERT_EQ(one.status, 200);
        whole += one.body;
      }
      whole += "]";
      EXPECT_GT(whole.size(), 2u);
      EXPECT_EQ(list.body.size(), whole.size());
      EXPECT_TRUE(list.body == whole);
    }
  }

  SignedIn clerk_, admin_;
};

TEST_F(ListAnswers, ListsKeptInMemoryReadAsTheyDidWhole) {
  seed(60, 3);
  EXPECT_EQ(expect_recorded(kKeptInMemory), 0);
  expect_one_by_one();
}

TEST_F(ListAnswers, ListsPastTheSpillReadAsTheyDidWhole) {
  seed(3000, 40);
  const auto before = api::spool::stats();
  // The customers, all items, the log both ways, the loan's history and the
  // book at the least.
  EXPECT_GE(expect_recorded(kPastTheSpill), 7);
  expect_one_by_one();
  // Each file went with its answer.
  EXPECT_EQ(api::spool::stats().files, before.files);
  EXPECT_EQ(api::spool::stats().bytes, before.bytes);
}

// A list the spool's disk bound refuses, before its file is begun or part
// way through it, is answered as busy, never as a 200 cut short; a list that
// stays in memory needs no disk and is answered all the same.
TEST_F(ListAnswers, AListTheSpoolRefusesIsAnsweredBusy) {
  seed(3000, 40);
  const TestResponse whole = get("/api/customers", false);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 2 * api::ListAnswer::SPILL_BYTES);
  const std::string who = "employee " + std::to_string(clerk_.employee.id);
  struct Left {
    const char* name;
    std::uint64_t bytes;  // of the person's disk, left by the others
  };
  for (const Left& left : {Left{"none left", 0}, Left{"room for the first piece", api::ListAnswer::SPILL_BYTES + 4096}}) {
    SCOPED_TRACE(left.name);
    {
      api::spool::File others(who);
      others.expect(api::spool::PER_PERSON_BYTES - left.bytes);
      const TestResponse r = get("/api/customers", false);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.detail(), api::spool::SHARE_BUSY);
      EXPECT_EQ(r.header("Retry-After"), std::to_string(api::spool::RETRY_AFTER_SECONDS));
      EXPECT_FALSE(r.cut_short);
      const TestResponse small = get("/api/customers/search?q=First12", false);
      EXPECT_EQ(small.status, 200);
      EXPECT_LT(small.body.size(), api::ListAnswer::SPILL_BYTES);
      EXPECT_EQ(api::spool::stats().files, 1);  // the refused answer's file went at once
    }
    const TestResponse again = get("/api/customers", false);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == whole.body);
  }
}

}  // namespace
}  // namespace corvance::testing
