// Ban fingerprints and the counter's ban check over the cache of other
// stores' published customers.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db/repository/customer_repo.h"
#include "customers/fixtures.h"
#include "db/repository/settings_repo.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/link.h"

#include <set>

namespace corvance {
namespace {

using namespace customers_test;
using bans::_id_value;
using bans::_name_dob_value;

// The fixture stores this key as the setting and published() hashes with it. The two must agree,
// or no planted record would match a customer.
const std::string kKey = "company-key";

// The value is "id", the state and the number, joined by bars. The state is trimmed and
// upper-cased; the number also loses its separators. A null state leaves its place empty, while a
// null number gives no value at all. The length is counted after cleaning: "a-b.1" becomes AB1,
// three characters, and is refused.
TEST(BanFingerprints, IdValueNormalisesNumberAndState) {
  struct Case {
    std::optional<std::string> state, number, expect;
  };
  const std::vector<Case> cases = {
      {"MI", "D123456789", "id|MI|D123456789"},
      {" mi ", "d 123-456.789", "id|MI|D123456789"},
      {"M.I", "D123456789", "id|M.I|D123456789"},  // inner punctuation of a state stays
      {std::nullopt, "ab12", "id||AB12"},
      {"MI", "a-b.1", std::nullopt},                // fewer than four letters and digits
      {"MI", std::nullopt, std::nullopt},
      {"MI", "stra\xC3\x9F" "e", "id|MI|STRASSE"},  // sharp s upper-cases to SS
      {"MI", "\xC3\xA9" "123", std::nullopt},       // an accented letter gives nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(_id_value(c.state, c.number), c.expect) << c.number.value_or("(null)");
}

// The value holds the last name before the first, both in lower case, then the day. " JO-HN2 "
// keeps j, o, h, n, and the time is cut from 1990-01-31T00:00:00. A name with no letters left,
// such as "123", or a missing date gives no value, so such a person cannot match by name.
TEST(BanFingerprints, NameDobValueKeepsOnlyAsciiLetters) {
  struct Case {
    std::optional<std::string> first, last, dob, expect;
  };
  const std::vector<Case> cases = {
      {"John", "Smith", "1990-01-31", "nd|smith|john|1990-01-31"},
      {" JO-HN2 ", "O'Smith", "1990-01-31T00:00:00", "nd|osmith|john|1990-01-31"},
      {"Jos\xC3\xA9", "Smith", "1990-01-31", "nd|smith|jos|1990-01-31"},  // accent dropped
      {"\xC4\xB0" "da", "Smith", "1990-01-31", "nd|smith|ida|1990-01-31"},  // dotted capital I
      {"John", "Smith", std::nullopt, std::nullopt},
      {"John", "Smith", "", std::nullopt},
      {"123", "Smith", "1990-01-31", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_name_dob_value(c.first, c.last, c.dob), c.expect) << c.first.value_or("(null)");
  // Swapped names are a different person.
  EXPECT_NE(_name_dob_value("John", "Smith", "1990-01-31"),
            _name_dob_value("Smith", "John", "1990-01-31"));
}

// The fixed digests pin both the normalised text and the keyed hash. Fingerprints are compared for
// equality with those other stores published, so a change to either step would silently stop
// matches with records already out there.
TEST(BanFingerprints, HashesAreKeyedAndNeedAKey) {
  const auto fp = bans::hashes(kKey, {.id_state = "mi",
                                      .id_number = "d123456789",
                                      .first = "John",
                                      .last = "Smith",
                                      .dob = bans::dob_text(at("1990-01-31T00:00:00"))});
  // The state and number were given in lower case here, so this digest also depends on the
  // normalising done before hashing.
  EXPECT_EQ(fp.id_hash, "1793b7c682f62a343cc5d9508e20ec40e0881b73");
  EXPECT_EQ(fp.name_dob_hash, "47bee2718cf2757d768ab658acf2662d3edd21a9");
  EXPECT_NE(bans::hashes("other-key", {.id_state = "MI", .id_number = "D123456789"}).id_hash, fp.id_hash);
  EXPECT_TRUE(bans::hashes(std::nullopt, {.id_state = "MI", .id_number = "D123456789"}).empty());
  EXPECT_TRUE(bans::hashes(std::string(), {.id_state = "MI", .id_number = "D123456789"}).empty());
  // These two field names are the ones published() merges into a document and the look-up goes by,
  // so renaming one breaks the match as surely as changing a hash.
  EXPECT_EQ(fp.to_json().dump(), R"({"id_hash":"1793b7c682f62a343cc5d9508e20ec40e0881b73",)"
                                 R"("name_dob_hash":"47bee2718cf2757d768ab658acf2662d3edd21a9"})");
}

// Each test makes a customer of this store, plants records under other stores in the sync_remote
// tables, and reads the picture bans::check gives for that customer.
class BanCheck : public CustomersDb {
 protected:
  // John Smith, licence D123456789 from MI, born 1990-01-31.
  db::Customer john(bool banned = false) {
    // The tests vary a planted record against these values: the same state and number make an ID
    // match, the same names and birth date a name match.
    return customer(db::Customer{.first_name = "John",
                                 .last_name = "Smith",
                                 .date_of_birth = at("1990-01-31T00:00:00"),
                                 .id_type = db::IDType::drivers_license,
                                 .id_number = "D123456789",
                                 .id_state = "MI",
                                 .is_banned = banned});
  }
  static std::string store(const std::string& code, const std::string& name) {
    std::string id = uuid4();
    db::Session s;
    s.exec("INSERT INTO sync_remote.stores (store_id, code, name) VALUES ($1::uuid, $2, $3)", id,
           code, name);
    // The commit is needed because bans::check, when given no session, does not run in this one
    // and would not see the row.
    s.commit();
    return id;
  }
  // A customer record another store published.
  static void remote(const std::string& store_id, Json data) {
    // The counter lives as long as the process, so hub_seq keeps growing from 1 across tests. The
    // bulk rows of the index test take 1001 to 3000, apart from the few numbers used here.
    static long long seq = 0;
    db::Session s;
    s.exec("INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, version, data, "
           "hub_seq) VALUES ('customer', $1::uuid, $2::uuid, '1', $3::jsonb, $4)",
           uuid4(), store_id, data.dump(), ++seq);
    s.commit();
  }
  static Json published(bool banned, std::optional<std::string> id_state,
                        std::optional<std::string> number, std::string first, std::string last,
                        std::optional<std::string> dob) {
    // Names and the flag go in as plain text, but the ID number, state and birth date appear only
    // through their hashes. A check can therefore show who is banned, yet has to match by
    // fingerprint.
    Json data = {{"first_name", first}, {"last_name", last}, {"is_banned", banned}};
    const auto fp = bans::hashes(kKey, {.id_state = std::move(id_state),
                                        .id_number = std::move(number),
                                        .first = first,
                                        .last = last,
                                        .dob = std::move(dob)});
    data.update(fp.to_json());
    return data;
  }
  void SetUp() override {
    CustomersDb::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    settings_repo::set_setting(bans::KEY_SETTING, kKey);
    north_ = store("N01", "North");
    south_ = store("S02", "South");
  }
  std::string north_, south_;
};

// " mi" and "d-123-456-789" normalise to id|MI|D123456789, the customer's own value. The planted
// name and birth date differ on purpose, so the ID alone makes this match.
TEST_F(BanCheck, IdMatchBlocksAndNameMatchOnlyWarns) {
  auto c = john();
  // Banned at North under the same ID, typed differently.
  remote(north_, published(true, " mi", "d-123-456-789", "Jon", "Smyth", "1980-05-05"));
  auto pic = bans::check(c);
  EXPECT_FALSE(pic.local);
  // An ASSERT, because the lines below index the first match and must not run on an empty list.
  ASSERT_EQ(pic.matches.size(), 1u);
  EXPECT_EQ(pic.matches[0].store_code, "N01");
  EXPECT_EQ(pic.matches[0].store_name, "North");
  EXPECT_EQ(pic.matches[0].match, "id");
  EXPECT_EQ(pic.matches[0].name, "Jon Smyth");
  EXPECT_TRUE(pic.blocked);
  EXPECT_EQ(pic.reason,
            "Banned at North (N01) -- same ID. A manager there can lift the ban if it's wrong.");
  EXPECT_EQ(pic.warning, std::nullopt);
  EXPECT_EQ(bans::block_reason(c), pic.reason);

  // A name and birth date match at South alone: listed, but no warning
  // while an ID match stands.
  remote(south_, published(true, "OH", "Z9999999", "JOHN", "smith", "1990-01-31"));
  pic = bans::check(c);
  EXPECT_EQ(pic.matches.size(), 2u);
  EXPECT_TRUE(pic.blocked);
  EXPECT_EQ(pic.warning, std::nullopt);
}

// The planted ID is from another state with another number, so only the name value can agree: JOHN
// SMITH lower-cases to nd|smith|john|1990-01-31. The warning shows the name as it was published,
// in capitals.
TEST_F(BanCheck, NameDobMatchWarnsWithoutBlocking) {
  auto c = john();
  remote(south_, published(true, "OH", "Z9999999", "John", "", "1990-01-31"));
  // The empty-last-name record can't carry a name fingerprint; this one can.
  remote(south_, published(true, "OH", "Z9999999", "JOHN", "SMITH", "1990-01-31"));
  const auto pic = bans::check(c);
  ASSERT_EQ(pic.matches.size(), 1u);
  EXPECT_EQ(pic.matches[0].match, "name_dob");
  EXPECT_FALSE(pic.blocked);
  EXPECT_EQ(pic.reason, std::nullopt);
  EXPECT_EQ(pic.warning, "Possible match: JOHN SMITH is banned at South (S02) -- same name and "
                         "date of birth. Check their ID.");
  EXPECT_EQ(bans::block_reason(c), std::nullopt);
}

// The store's own flag decides the reason, whatever other stores say. The look-up still runs, so a
// name match adds its warning until an ID match joins the list and silences it.
TEST_F(BanCheck, LocalBanKeepsItsReasonAndStillListsMatches) {
  auto c = john(true);
  remote(south_, published(true, "OH", "Z9999999", "John", "Smith", "1990-01-31"));
  auto pic = bans::check(c);
  EXPECT_TRUE(pic.local);
  EXPECT_TRUE(pic.blocked);
  EXPECT_EQ(pic.reason, "This customer is banned.");
  EXPECT_TRUE(pic.warning.has_value());

  // With no last name and no birth date this record has an ID fingerprint only, and its shown name
  // is "Jo" without a trailing space.
  remote(north_, published(true, "MI", "D123456789", "Jo", "", std::nullopt));
  pic = bans::check(c);
  EXPECT_EQ(pic.reason, "This customer is banned.");
  EXPECT_EQ(pic.warning, std::nullopt);
  bool named = false;
  // The list now holds matches of two kinds; searching it avoids relying on their order.
  for (const auto& m : pic.matches) named = named || (m.match == "id" && m.name == "Jo");
  EXPECT_TRUE(named);
}

TEST_F(BanCheck, WhatNeverMatches) {
  auto c = john();
  // Not banned there, banned as text rather than JSON true, or an unknown store.
  remote(north_, published(false, "MI", "D123456789", "John", "Smith", "1990-01-31"));
  Json text_flag = published(true, "MI", "D123456789", "John", "Smith", "1990-01-31");
  // The flag is replaced after the fingerprints were made, so they still fit and only its JSON
  // type keeps the record out.
  text_flag["is_banned"] = "true";
  remote(north_, text_flag);
  // This fresh id has no row among the stores, so the record cannot be tied to a store's code or
  // name.
  remote(uuid4(), published(true, "MI", "D123456789", "John", "Smith", "1990-01-31"));
  EXPECT_TRUE(bans::check(c).matches.empty());

  // The walk-in is never looked up; nor is anyone without a company key.
  remote(north_, published(true, "MI", "D123456789", "John", "Smith", "1990-01-31"));
  db::Customer walkin = c;
  // Only the copy in memory is changed. It keeps the name and ID that match, which leaves the flag
  // as the one reason for the empty result.
  walkin.is_system = true;
  EXPECT_TRUE(bans::check(walkin).matches.empty());
  // The control for the cases above: the proper record is found, and the count of one shows that
  // the earlier three still do not match.
  EXPECT_EQ(bans::check(c).matches.size(), 1u);
  // Without the key no fingerprint can be made for the customer, so the same planted record no
  // longer matches or blocks.
  settings_repo::set_setting(bans::KEY_SETTING, std::nullopt);
  const auto pic = bans::check(c);
  EXPECT_TRUE(pic.matches.empty());
  EXPECT_FALSE(pic.blocked);
}

TEST_F(BanCheck, MatchesAreFoundThroughTheFingerprintIndexes) {
  {
    db::Session s;
    sync::link::install_cache_indexes(s);
    sync::link::install_cache_indexes(s);  // a second start finds them in place
    // A company's worth of customers that match nothing.
    s.exec("INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, data, hub_seq) "
           "SELECT 'customer', gen_random_uuid(), $1::uuid, jsonb_build_object('is_banned', g % 50 = 0, "
           "'id_hash', md5(g::text), 'name_dob_hash', md5('n' || g)), 1000 + g FROM generate_series(1, 2000) g",
           north_);
    // The bulk rows cannot match by chance: md5 gives 32 hex digits, while the fingerprints have
    // 40. One in fifty is marked banned, 40 of the 2000, so the flag alone does not single out the
    // rows sought.
    s.commit();
  }
  remote(north_, published(true, "MI", "D123456789", "Jon", "Smyth", "1980-05-05"));
  // Fresh statistics let the planner see the table's real size and spread of values.
  db::read_once("ANALYZE sync_remote.documents");
  remote(south_, published(true, "OH", "Z9999999", "John", "Smith", "1990-01-31"));
  // This one shares both the ID and the name but is not banned, so the count of two below also
  // shows that the flag is still checked.
  remote(south_, published(false, "MI", "D123456789", "John", "Smith", "1990-01-31"));

  // One session serves the setting, the look-up and the counters. SET LOCAL lasts until the
  // transaction ends, and the scan counts read below are those of the current transaction, so a
  // check in a session of its own would escape both.
  db::Session s;
  // Only an index can answer now: a query the indexes don't fit would
  // still find the rows, by the scan this forbids in name only.
  s.exec("SET LOCAL enable_seqscan = off");
  const auto pic = bans::check(john(), &s);
  ASSERT_EQ(pic.matches.size(), 2u);
  std::set<std::string> kinds;
  for (const auto& m : pic.matches) kinds.insert(m.match + "@" + m.store_code);
  EXPECT_EQ(kinds, (std::set<std::string>{"id@N01", "name_dob@S02"}));
  // Each index is checked by itself: the look-up could otherwise use one and find the other kind
  // of match some slower way.
  for (const char* ix : {"ix_sync_remote_docs_ban_id", "ix_sync_remote_docs_ban_nd"})
    EXPECT_GT(s.exec("SELECT pg_stat_get_xact_numscans(to_regclass($1))", "sync_remote." + std::string(ix))[0][0]
                  .int64(),
              0)
        << ix;
}

// Renaming the table makes the query on other stores' records fail for real. bans::check lets the
// error out, while block_reason catches it and answers from this store's own data, so a broken
// cache does not stop the counter.
TEST_F(BanCheck, BlockReasonFallsBackToTheLocalFlagWhenTheCacheFails) {
  auto clean = john();
  auto banned = john(true);
  {
    db::Session s;
    s.exec("ALTER TABLE sync_remote.documents RENAME TO documents_gone");
    s.commit();
  }
  // This customer shares neither ID nor name with the other two, so nothing local can give a
  // reason.
  auto other = customer("Ann", "Lee");
  EXPECT_THROW(bans::check(clean), std::exception);
  EXPECT_EQ(bans::block_reason(other), std::nullopt);
  EXPECT_EQ(bans::block_reason(banned), "This customer is banned.");
  // This store's own records still count: the same ID under another record.
  EXPECT_EQ(bans::block_reason(clean), "Banned here under another customer record (#" +
                                           std::to_string(banned.id) +
                                           " John Smith) -- same ID. A manager can lift that ban if it's wrong.");
  {
    // In the caller's unit of work, the failed look-up leaves it usable.
    db::Session caller;
    // This opens the transaction before the look-up fails inside it. PostgreSQL refuses further
    // statements in a transaction after an error unless it is rolled back to a savepoint, so the
    // SELECT 2 below proves the failure was contained.
    caller.exec("SELECT 1");
    EXPECT_EQ(bans::block_reason(other, &caller), std::nullopt);
    EXPECT_EQ(caller.exec("SELECT 2")[0][0].int64(), 2);
  }
  db::Session s;
  // Later tests need the table under its own name. The checks above are EXPECTs, so one that fails
  // still lets the test reach this line.
  s.exec("ALTER TABLE sync_remote.documents_gone RENAME TO documents");
  s.commit();
}

// One person under two records of this store: a ban on the one blocks the
// other when the ID value is the same (number without separators, upper
// case, same issuing state), at the ban check and at the counter; the same
// name and birth date alone only warns.
class BanHere : public CustomersApiDb {
 protected:
  void SetUp() override {
    CustomersApiDb::SetUp();
    if (IsSkipped()) return;
    // Both requirements are switched off so that a loan or purchase is not refused for a missing
    // ID image or a closed drawer, and the ban alone decides the answer.
    setting("require_id_image", "false");
    setting("require_open_drawer", "false");
    manager_ = make_signed_in(EmployeeRole::manager, "Max", "Manager");
  }
  // The birth date has a default so that records made without one share it: two with the same name
  // then agree on the name value as well.
  long long with_id(const std::string& first, const std::string& last, const std::string& number,
                    const std::string& state, const std::string& dob = "1985-02-03") {
    auto r = api_.send_raw("POST", "/api/customers/with-id",
                           multipart({{"first_name", first},
                                      {"last_name", last},
                                      {"date_of_birth", dob},
                                      {"id_type", "drivers_license"},
                                      {"id_number", number},
                                      {"id_state", state}}),
                           form_headers());
    // EXPECT rather than ASSERT, since a googletest ASSERT returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  Json ban_check(long long id) {
    auto r = api_.get("/api/sync/bans/check?customer_id=" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  testing::TestResponse pawn(long long id) {
    return api_.post("/api/loans", {{"customer_id", id}, {"description", "Gold ring"}, {"principal", 50}});
  }
  testing::TestResponse sell(long long id) {
    return api_.post("/api/transactions/buy", {{"customer_id", id},
                                               {"employee_id", clerk_.employee.id},
                                               {"description", "Drill"},
                                               {"amount", 20}});
  }
  testing::SignedIn manager_;
};

TEST_F(BanHere, AnotherRecordOnTheSameIdBlocksAndNameAndBirthOnlyWarn) {
  const long long first = with_id("Dana", "Reyes", "D1234567", "MI");
  // The ban is in place before the other records are made. As with_id expects 200 for them, this
  // also shows that a banned person's ID can still be recorded; only the loan and the purchase are
  // refused.
  ASSERT_EQ(TestClient().with_token(manager_.token).post("/api/customers/" + std::to_string(first) + "/ban").status,
            200);
  const std::string same_id = "Banned here under another customer record (#" + std::to_string(first) +
                              " Dana Reyes) -- same ID. A manager can lift that ban if it's wrong.";
  const std::string same_person = "Possible match: Dana Reyes (customer #" + std::to_string(first) +
                                  ") is banned here -- same name and date of birth. Check their ID.";
  struct Case {
    std::string name;
    long long id;
    bool blocked;
    std::optional<std::string> reason, warning;
  };
  // "d123-4567" with "mi" gives id|MI|D1234567, the banned value, while Ohio gives id|OH|D1234567
  // and "D1" is too short to give one. The third row agrees on name and birth date too, yet gets
  // no warning because its ID match already blocks. The banned record has no warning about its
  // twins, as they are not banned themselves.
  const Case cases[] = {
      {"the banned record", first, true, "This customer is banned.", std::nullopt},
      {"the same licence typed otherwise", with_id("Dane", "Reyes-Smith", "d123-4567", "mi", "1990-10-10"), true,
       same_id, std::nullopt},
      {"the same licence and person", with_id("Dana", "Reyes", "D 123.4567", "Mi", "1985-02-03"), true, same_id,
       std::nullopt},
      {"the same name and birth date", with_id("DANA", "reyes", "X7654321", "MI"), false, std::nullopt,
       same_person},
      {"the same number from another state", with_id("Dee", "Ross", "D1234567", "OH", "1970-01-01"), false,
       std::nullopt, std::nullopt},
      {"a number too short to compare", with_id("Dee", "Roe", "D1", "MI", "1970-01-01"), false, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pic = ban_check(c.id);
    // The local flag is about the record asked for, so a twin blocked through its ID still reports
    // false.
    EXPECT_EQ(pic["local"], c.id == first);
    // The list is for other stores' records. A match within this store shows in the reason or the
    // warning instead.
    EXPECT_EQ(pic["matches"], Json::array());
    EXPECT_EQ(pic["blocked"], c.blocked);
    // An absent reason has to arrive as JSON null, which a default Json equals.
    EXPECT_EQ(pic["reason"], c.reason ? Json(*c.reason) : Json());
    EXPECT_EQ(pic["warning"], c.warning ? Json(*c.warning) : Json());
    // The counter refuses exactly the blocked ones, with the same sentence.
    for (auto answer : {pawn(c.id), sell(c.id)}) {
      if (c.blocked) {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.detail(), *c.reason);
      } else {
        // This branch includes the row that only warns: a matching name and birth date must not
        // stop the deal.
        EXPECT_EQ(answer.status, 200) << answer.body;
      }
    }
  }
}

// The look-up of this store's banned records goes by its indexes, not by a
// scan of the customers.
TEST_F(BanHere, TheLookUpGoesByItsIndexes) {
  {
    db::Session s;
    bans::install_local_indexes(s);
    bans::install_local_indexes(s);  // a second start finds them in place
    // None of these 3000 rows can match the customer below: their numbers are N1 to N3000 and
    // their birth dates run from 1960 into 1968, against D1234567 and 1985. One in twenty is
    // banned, which gives the indexes 150 rows to tell apart.
    s.exec("INSERT INTO customers (global_id, first_name, last_name, id_number, id_state, date_of_birth, "
           "is_banned, is_vip, sms_opt_out, is_system) SELECT gen_random_uuid(), 'P' || g, 'Q', 'N' || g, 'MI', "
           "'1960-01-01'::timestamp + g * interval '1 day', g % 20 = 0, false, false, false "
           "FROM generate_series(1, 3000) g");
    s.commit();
  }
  const long long banned = with_id("Dana", "Reyes", "D1234567", "MI");
  customer_repo::ban_customer(banned);
  // The twin has the same ID, name and default birth date as the banned record, so both ways of
  // matching have something to find.
  const long long twin = with_id("Dana", "Reyes", "d-1234567", "MI");
  db::read_once("ANALYZE customers");
  db::Session s;
  s.exec("SET LOCAL enable_seqscan = off");
  // The customer is read and checked in the session that holds the setting, so the scan counts
  // below cover this look-up.
  const auto pic = bans::check(*customer_repo::get_customer_by_id(twin, &s), &s);
  EXPECT_TRUE(pic.blocked);
  for (const char* ix : {"ix_customers_banned_id_digits", "ix_customers_banned_birth_date"})
    EXPECT_GT(s.exec("SELECT pg_stat_get_xact_numscans(to_regclass($1))", std::string(ix))[0][0].int64(), 0) << ix;
}

}  // namespace
}  // namespace corvance
