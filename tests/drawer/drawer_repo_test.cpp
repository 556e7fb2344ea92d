// Drawer sessions against the database: expected cash, variance, closing
// and force closing, the open-session look-up per register, the gate, and
// per-tender totals, cover and events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/repository/drawer_repo.h"
#include "db/repository/register_context.h"
#include "drawer/fixtures.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Calls the drawer repository directly against the database, without HTTP. Fixture helpers seed
// registers, employees, sessions, transactions and events, and the repository functions compute
// from those rows or change them. When no register argument is given, the register bound by
// register_context::Scope decides which session is meant, for as long as that scope lives. Some
// calls run on a db::Session that the test passes in, and there the order of commits matters,
// because a writer commits the session it is handed.
class DrawerRepo : public DrawerDb {};

// Sales add cash, while buys and refunds take it out. The forfeiture changes nothing despite its
// 80.00, and the card and store-credit sales never touch the till. The two 500.00 sales, one on
// another session and one on none, would show up at once if the sum weren't limited to this
// session.
TEST_F(DrawerRepo, ExpectedCashCountsOnlyCashAndSignedEvents) {
  auto r = reg("Front");
  auto e = employee();
  auto s = open_session(r.id, e.id, "100.00");
  auto other = open_session(reg("Back").id, e.id, "10.00");
  tx(s.id, TransactionType::sale, "25.00");
  tx(s.id, TransactionType::sale, "40.00", TenderType::card);
  tx(s.id, TransactionType::buy, "10.00");
  tx(s.id, TransactionType::forfeiture, "80.00");
  tx(s.id, TransactionType::refund, "12.00");
  tx(s.id, TransactionType::sale, "9.00", TenderType::store_credit);
  tx(other.id, TransactionType::sale, "500.00");
  tx(std::nullopt, TransactionType::sale, "500.00");
  event(s.id, DrawerEventType::pay_in, "5.00");
  event(s.id, DrawerEventType::pay_out, "3.00");
  event(s.id, DrawerEventType::cash_drop, "50.00");
  // A no-sale has no amount and must leave the sum as it is.
  event(s.id, DrawerEventType::no_sale);

  db::Session db;
  // 100 + 25 - 10 - 12 + 5 - 3 - 50
  EXPECT_EQ(drawer_repo::expected_cash(s, db), Decimal("55.00"));
  // Compared as text because the scale matters: a session without any rows must still give 0.00
  // with its two decimals.
  EXPECT_EQ(drawer_repo::expected_cash(open_session(reg("Empty").id, e.id, "0.00"), db).to_plain(),
            "0.00");
}

TEST_F(DrawerRepo, CloseStoresCountExpectedAndVariance) {
  auto e = employee();
  auto s = open_session(reg("Front").id, e.id, "100.00");
  tx(s.id, TransactionType::buy, "33.00");  // brings expected to 67.00
  auto closed = drawer_repo::close_drawer(s.id, Decimal("67.50"), e.id, "{\"20\":3}");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closed_at);
  EXPECT_EQ(closed->expected_amount, Decimal("67.00"));
  EXPECT_EQ(closed->closed_by_id, e.id);
  EXPECT_EQ(closed->count_breakdown, "{\"20\":3}");
  // 67.50 counted less 67.00 expected.
  EXPECT_EQ(drawer_repo::calculate_variance(*closed), Decimal("0.50"));

  // A second close changes nothing; an unknown id gives nothing.
  auto again = drawer_repo::close_drawer(s.id, Decimal("1.00"), std::nullopt);
  ASSERT_TRUE(again);
  // The first close wins. The second call passed 1.00 and no closer, yet the time, the count and
  // the closer are those of the first, and the caller gets the stored row back instead of an
  // error.
  EXPECT_EQ(again->closed_at, closed->closed_at);
  EXPECT_EQ(again->closing_amount, Decimal("67.50"));
  EXPECT_EQ(again->closed_by_id, e.id);
  EXPECT_FALSE(drawer_repo::close_drawer(9999, Decimal("1.00")));
  EXPECT_FALSE(drawer_repo::force_close(9999, e.id));
}

// Leaving the breakdown out means the column stays as it is, not that it is cleared.
TEST_F(DrawerRepo, CloseWithoutBreakdownKeepsTheStoredOne) {
  auto e = employee();
  auto s = open_session(reg("Front").id, e.id);
  {
    // close_drawer isn't handed this session, so the update has to be committed before the close
    // can see it.
    db::Session db;
    db.exec("UPDATE cash_drawer_sessions SET count_breakdown = 'earlier' WHERE id = $1", s.id);
    db.commit();
  }
  auto closed = drawer_repo::close_drawer(s.id, Decimal("66.00"));
  EXPECT_EQ(closed->count_breakdown, "earlier");
  // The shift has no movements, so expected cash is its opening 100.00, and 66.00 - 100.00 =
  // -34.00.
  EXPECT_EQ(drawer_repo::calculate_variance(*closed), Decimal("-34.00"));
}

// The note is put together from parts: earlier notes on a line of their own, a fixed phrase, the
// reason after a colon, and the unreconciled suffix only when there was no count. With earlier
// notes, no reason and a count of 120.00, the result is two lines without a suffix.
TEST_F(DrawerRepo, ForceCloseNotesAndCount) {
  struct Case {
    std::optional<std::string> earlier, reason, counted;
    std::string notes;
    std::optional<std::string> closing;
  };
  const std::string unrec = " (till not counted \u2014 UNRECONCILED)";
  const Case cases[] = {
      {std::nullopt, "left early", std::nullopt, "Force-closed by a manager: left early" + unrec,
       std::nullopt},
      {"float short", std::nullopt, "120.00", "float short\nForce-closed by a manager", "120.00"},
      {std::nullopt, "", std::nullopt, "Force-closed by a manager" + unrec, std::nullopt},
      {std::nullopt, std::nullopt, "0.00", "Force-closed by a manager", "0.00"},
  };
  auto manager = employee("Max", "Manager", EmployeeRole::manager);
  for (const auto& c : cases) {
    // A new register for each case keeps the sessions apart. Nothing moves in them, so expected
    // cash stays at the opening 40.00.
    auto s = open_session(reg("R").id, manager.id, "40.00");
    if (c.earlier) {
      db::Session db;
      db.exec("UPDATE cash_drawer_sessions SET notes = $2 WHERE id = $1", s.id, *c.earlier);
      db.commit();
    }
    std::optional<Decimal> counted;
    if (c.counted) counted = Decimal(*c.counted);
    auto closed = drawer_repo::force_close(s.id, manager.id, c.reason, counted);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->notes, c.notes);
    EXPECT_EQ(closed->expected_amount, Decimal("40.00"));
    EXPECT_EQ(closed->closed_by_id, manager.id);
    // No count means no closing amount and therefore no variance. A count of 0.00 is different: it
    // is stored, and a variance against the expected 40.00 exists.
    if (c.closing) {
      EXPECT_EQ(closed->closing_amount, Decimal(*c.closing));
      EXPECT_TRUE(drawer_repo::calculate_variance(*closed));
    } else {
      EXPECT_FALSE(closed->closing_amount);
      EXPECT_FALSE(drawer_repo::calculate_variance(*closed));
    }
  }
}

TEST_F(DrawerRepo, LookupFollowsTheRequestsRegister) {
  auto r1 = reg("One"), r2 = reg("Two");
  auto e = employee();
  // Explicit opening times, an hour apart, settle which of the two open sessions is the newest.
  auto s1 = open_session(r1.id, e.id, "1.00", at("2025-01-01T09:00:00"));
  auto s2 = open_session(r2.id, e.id, "2.00", at("2025-01-01T10:00:00"));
  db::Session db;

  // Unbound: the newest open session of the shop.
  EXPECT_EQ(drawer_repo::active_session_id(db), s2.id);
  EXPECT_EQ(drawer_repo::require_active_session_id(db), s2.id);
  db.commit();  // the gate holds the session open for its recorder until it commits
  {
    // The literal 1 relies on r1 being the first register created in a database whose ids start
    // afresh.
    register_context::Scope bound("1");
    EXPECT_EQ(drawer_repo::active_session_id(db), s1.id);
    // Nothing here has the id 777, yet the session of the bound register comes back, so the
    // argument doesn't narrow the search.
    EXPECT_EQ(drawer_repo::get_open_session(777)->id, s1.id);
  }
  drawer_repo::close_drawer(s2.id, Decimal("2.00"));
  // Register Two now has no open session, and One still has. A bound register doesn't fall back to
  // another register's session, so the look-up gives nothing.
  register_context::Scope bound(std::to_string(r2.id));
  EXPECT_FALSE(drawer_repo::active_session_id(db));
  EXPECT_EQ(drawer_repo::active_session_id(db, r1.id), s1.id);  // the argument wins
}

// One has an open session, but the request is bound to Two. The gate must judge the bound
// register, not the shop as a whole.
TEST_F(DrawerRepo, GateRefusesOnlyWhileTheSettingIsOn) {
  auto r1 = reg("One"), r2 = reg("Two");
  open_session(r1.id, employee().id);
  register_context::Scope bound(std::to_string(r2.id));
  struct Case {
    std::optional<std::string> value;
    bool refuses;
  };
  // The gate is on when the setting was never stored, and TRUE in capitals counts as on. The value
  // yes does not: like false and 0, it lets the call through.
  const Case cases[] = {{std::nullopt, true}, {"TRUE", true}, {"", true},
                        {"false", false},     {"yes", false}, {"0", false}};
  for (const auto& c : cases) {
    // The cases share one database and a stored value stays, so the unset case has to come first.
    if (c.value) setting("require_open_drawer", *c.value);
    db::Session db;
    if (c.refuses) {
      try {
        drawer_repo::require_active_session_id(db);
        ADD_FAILURE() << "no refusal for " << c.value.value_or("(unset)");
      } catch (const drawer_repo::NoOpenDrawerError& e) {
        EXPECT_STREQ(e.what(),
                     "No cash drawer is open. Open a register/drawer before recording "
                     "transactions.");
      }
    } else {
      // With the gate off, a missing session is an empty result and not an exception, so callers
      // must cope with having no session id.
      EXPECT_FALSE(drawer_repo::require_active_session_id(db)) << *c.value;
    }
  }
}

TEST_F(DrawerRepo, OpenResolvesTheRegisterAndRefusesASecondSession) {
  auto e = employee();
  // Created first, so it has the lowest id. Choosing Front below shows that inactive registers are
  // passed over.
  auto retired = reg("Old", false);
  auto front = reg("Front");
  auto back = reg("Back");

  auto s = drawer_repo::open_drawer(e.id, Decimal("150.00"));
  EXPECT_EQ(s.register_id, front.id);  // lowest active id
  EXPECT_EQ(s.opening_amount, Decimal("150.00"));
  EXPECT_TRUE(s.opened_at);
  EXPECT_FALSE(s.closed_at);

  {
    register_context::Scope bound(std::to_string(back.id));
    EXPECT_EQ(drawer_repo::open_drawer(e.id, Decimal("1.00")).register_id, back.id);
  }
  // The active flag matters only when the repository picks the register itself. A retired one
  // named outright can still be opened.
  EXPECT_EQ(drawer_repo::open_drawer(e.id, Decimal("1.00"), retired.id).register_id, retired.id);
  try {
    drawer_repo::open_drawer(e.id, Decimal("1.00"), front.id);
    ADD_FAILURE() << "second open on one register";
  } catch (const DomainError& err) {
    EXPECT_STREQ(err.what(),
                 "This register already has an open session. Close it before opening a new "
                 "one.");
  }
  // One session each on Front, Back and Old. The refused open left no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM cash_drawer_sessions"), 3);

  {
    db::Session db;
    // With every register inactive and none named or bound, there is nothing to choose, and the
    // open is refused for that reason.
    db.exec("UPDATE registers SET active = false");
    db.commit();
  }
  try {
    drawer_repo::open_drawer(e.id, Decimal("1.00"));
    ADD_FAILURE() << "open without an active register";
  } catch (const DomainError& err) {
    EXPECT_STREQ(err.what(), "No register is configured. Add a register in Settings first.");
  }
}

// Eight threads open the same register at once. Exactly one may succeed, and the other seven must
// get the ordinary refusal.
TEST_F(DrawerRepo, RacingOpensOnOneRegisterOpenOneSession) {
  auto r = reg("Front");
  auto e = employee();
  constexpr int kThreads = 8;
  std::atomic<int> opened{0}, refused{0}, ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      // Connected and inside a transaction before the start line, so the
      // opens really overlap.
      db::Session db;
      db.exec("SELECT 1");
      // Threads announce themselves and then spin until the count reaches eight, so no open starts
      // while another thread is still connecting.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        // The thread's own session is passed in, so the open runs on the connection that was set
        // up before the start line.
        drawer_repo::open_drawer(e.id, Decimal("10.00"), r.id, &db);
        ++opened;
      } catch (const DomainError&) {
        // Losers must see a DomainError. An exception of another type would leave the thread
        // function and end the whole test program through std::terminate.
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(count("SELECT count(*) FROM cash_drawer_sessions WHERE closed_at IS NULL"), 1);
}

// Handing a writer a session gives up control of its transaction: changes already pending in it
// are committed along with the open.
TEST_F(DrawerRepo, WritersCommitTheCallersSession) {
  auto r = reg("Front");
  auto e = employee();
  db::Session db;
  db.exec("UPDATE registers SET location = 'by the door' WHERE id = $1", r.id);
  auto s = drawer_repo::open_drawer(e.id, Decimal("5.00"), r.id, &db);
  db.rollback();  // too late: the open committed the caller's update too
  EXPECT_EQ(count("SELECT count(*) FROM registers WHERE location = 'by the door'"), 1);
  EXPECT_EQ(stored(s.id).opening_amount, Decimal("5.00"));
}

TEST_F(DrawerRepo, TenderTotalsAreSignedPerTender) {
  auto e = employee();
  auto s = open_session(reg("Front").id, e.id);
  db::Session db;
  // A session without transactions gives zeros in every slot, so callers needn't handle a missing
  // tender.
  auto empty = drawer_repo::tender_totals(s, db);
  EXPECT_EQ(empty.totals, (std::array<Decimal, 5>{0, 0, 0, 0, 0}));
  EXPECT_EQ(empty.counts, (std::array<long long, 5>{0, 0, 0, 0, 0}));

  tx(s.id, TransactionType::sale, "20.00");
  tx(s.id, TransactionType::buy, "5.00");
  tx(s.id, TransactionType::buy, "30.00", TenderType::card);
  tx(s.id, TransactionType::writeoff, "7.00", TenderType::check);
  tx(s.id, TransactionType::layaway, "4.50", TenderType::store_credit);
  tx(std::nullopt, TransactionType::sale, "99.00", TenderType::other);
  auto t = drawer_repo::tender_totals(s, db);
  // The slots are cash, card, check, other and store credit. Cash is 20.00 - 5.00 = 15, and the
  // card buy counts as -30. The 99.00 sale belongs to no session, so other stays at 0.
  EXPECT_EQ(t.totals, (std::array<Decimal, 5>{15, -30, 0, 0, Decimal("4.5")}));
  // Counts go by rows, not by money: the write-off adds 0 to the check total but still counts as
  // one.
  EXPECT_EQ(t.counts, (std::array<long long, 5>{2, 1, 1, 0, 1}));
}

TEST_F(DrawerRepo, CanCoverComparesWithExpectedCash) {
  auto r1 = reg("One"), r2 = reg("Two");
  auto e = employee();
  auto s = open_session(r1.id, e.id, "50.00");
  // The limit is inclusive: exactly what the till holds is enough, and one cent more is not.
  EXPECT_TRUE(drawer_repo::can_cover(Decimal("50.00")).sufficient);
  EXPECT_FALSE(drawer_repo::can_cover(Decimal("50.01")).sufficient);

  // Expected cash is now 50.00 - 60.00 = -10.00, so even an amount of 0 isn't covered.
  tx(s.id, TransactionType::buy, "60.00");  // the till is now 10 short
  auto broke = drawer_repo::can_cover(Decimal("0"));
  EXPECT_FALSE(broke.no_register);
  EXPECT_FALSE(broke.sufficient);

  // Two has no open session. That is reported through no_register, which tells it apart from a
  // till that is merely short.
  register_context::Scope bound(std::to_string(r2.id));
  auto none = drawer_repo::can_cover(Decimal("0"));
  EXPECT_TRUE(none.no_register);
  EXPECT_FALSE(none.sufficient);
}

TEST_F(DrawerRepo, EventsAreStoredAsGivenAndListedOldestFirst) {
  auto e = employee();
  auto s = open_session(reg("Front").id, e.id);
  auto first = drawer_repo::add_event(s.id, DrawerEventType::no_sale, std::nullopt, e.id, "No Sale");
  EXPECT_GT(first.id, 0);
  EXPECT_FALSE(first.global_id.empty());
  EXPECT_TRUE(first.created_at);
  EXPECT_FALSE(first.amount);

  // Money can't join a closed session: it would sit outside the close's figures.
  drawer_repo::close_drawer(s.id, Decimal("100.00"));
  EXPECT_THROW(drawer_repo::add_event(s.id, DrawerEventType::pay_in, Decimal("2.50")), DomainError);
  // The refused pay-in left nothing behind, so the no-sale is still the only event.
  auto events = drawer_repo::list_events(s.id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, first.id);
  EXPECT_TRUE(drawer_repo::list_events(9999).empty());
  // For an unknown session, money is refused with a DomainError, whereas a no-sale ends in a
  // database error. Callers that catch only DomainError won't catch the second by that check.
  EXPECT_THROW(drawer_repo::add_event(9999, DrawerEventType::pay_in, Decimal("1")), DomainError);
  EXPECT_THROW(drawer_repo::add_event(9999, DrawerEventType::no_sale), db::DbError);
}

}  // namespace
}  // namespace corvance
