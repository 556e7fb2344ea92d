// A rush at opening: four times as many cash movements at once as the pool
// has connections, over real sockets. No request may hold a connection while
// it waits for another (the drawer kick, the audit line), or the rush holds
// them all and every request waits; and every answer must tell what was
// stored, exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <map>
#include <thread>

#include "db/session.h"
#include "transactions/fixtures.h"

namespace corvance {
namespace {

using namespace tx_test;

class Rush : public TxSignedIn {};

TEST_F(Rush, FourTimesThePoolOfCashMovementsAreEachAnsweredAndStoredOnce) {
  constexpr int kEach = db::pool::kMaxConnections;  // four kinds: 4 x the pool
  KickCounter printer;
  printer_on(printer);  // every cash movement also kicks the drawer
  setting("require_open_drawer", "true");
  const auto reg = committed(db::Register{.name = "Front"});
  const auto shift = open_session(reg.id, clerk_.id, "5000.00");
  const long long me = clerk_.id;

  std::vector<db::Item> for_sale;
  std::vector<db::Loan> loans;
  for (int i = 0; i < kEach; ++i) {
    for_sale.push_back(stock("Ring " + std::to_string(i), {.asking_price = Decimal("20.00")}));
    const Timestamp now = utc_now();
    const auto pledged = stock("Watch " + std::to_string(i), {.status = ItemStatus::in_loan});
    loans.push_back(committed(db::Loan{.customer_id = seller_.id,
                                       .item_id = pledged.id,
                                       .principal = Decimal("100.00"),
                                       .opened_at = now,
                                       .due_at = now + std::chrono::days(30)}));
  }

  enum Kind { buy, pledge, sale, payment };
  struct Call {
    Kind kind;
    int n;
    testing::TestResponse answer;
  };
  std::vector<Call> calls;
  for (int i = 0; i < kEach; ++i)
    for (Kind k : {buy, pledge, sale, payment}) calls.push_back({k, i, {}});

  const testing::HeaderList at_front = {{"X-Register-Id", std::to_string(reg.id)}};
  std::latch go(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> clients;
  for (auto& call : calls) {
    clients.emplace_back([&, token = clerk_in_.token] {
      TestClient c;
      c.with_token(token);
      const std::string n = std::to_string(call.n);
      go.arrive_and_wait();  // all at once
      switch (call.kind) {
        case buy:
          call.answer = c.post("/api/transactions/buy",
                               {{"customer_id", seller_.id}, {"employee_id", me},
                                {"description", "Bought chain " + n}, {"amount", 15}},
                               at_front);
          break;
        case pledge:
          call.answer = c.post("/api/loans",
                               {{"customer_id", seller_.id},
                                {"description", "Pledged ring " + n}, {"principal", 40}},
                               at_front);
          break;
        case sale:
          call.answer = c.post("/api/transactions/sale",
                               {{"customer_id", seller_.id}, {"item_id", for_sale[call.n].id},
                                {"employee_id", me}, {"amount", 20}},
                               at_front);
          break;
        case payment:
          call.answer = c.post("/api/loans/" + std::to_string(loans[call.n].id) + "/payment",
                               {{"amount", 10}}, at_front);
          break;
      }
    });
  }
  for (auto& t : clients) t.join();

  for (const auto& call : calls) {
    SCOPED_TRACE("kind " + std::to_string(call.kind) + " #" + std::to_string(call.n));
    ASSERT_EQ(call.answer.status, 200) << call.answer.body;
  }

  // The books: one row per answer, each on the open drawer session.
  // A principal payment on a loan that owes its period first also writes
  // the catch-up as a row of its own; only the principal rows are counted.
  constexpr const char* kMoneyRows =
      "SELECT type::text, item_id, drawer_session_id FROM transactions "
      "WHERE NOT (type = 'payment' AND notes LIKE '%interest+storage payment%')";
  db::Session s;
  const db::Result money = s.exec(kMoneyRows);
  auto rows_of = [&](const char* type) {
    std::map<long long, int> per_item;
    for (db::Row r : money) {
      if (r[0].str() != type) continue;
      EXPECT_EQ(r[2].opt_int64(), shift.id) << type;
      ++per_item[r[1].int64()];
    }
    return per_item;
  };
  const auto buys = rows_of("buy"), pawns = rows_of("pawn"), sales = rows_of("sale"),
             payments = rows_of("payment");
  std::map<std::string, long long> by_type;
  for (db::Row r : money) ++by_type[r[0].str()];
  EXPECT_EQ(by_type, (std::map<std::string, long long>{
                         {"buy", kEach}, {"pawn", kEach}, {"sale", kEach}, {"payment", kEach}}));
  EXPECT_EQ(s.exec("SELECT count(*) FROM loans")[0][0].int64(), 2 * kEach);
  for (const auto& call : calls) {
    SCOPED_TRACE("kind " + std::to_string(call.kind) + " #" + std::to_string(call.n));
    const Json a = call.answer.json();
    switch (call.kind) {
      case buy:
        EXPECT_EQ(buys.count(a["item_id"].get<long long>()) ? buys.at(a["item_id"]) : 0, 1);
        break;
      case pledge:
        EXPECT_EQ(pawns.count(a["item_id"].get<long long>()) ? pawns.at(a["item_id"]) : 0, 1);
        break;
      case sale:
        EXPECT_EQ(sales.count(for_sale[call.n].id) ? sales.at(for_sale[call.n].id) : 0, 1);
        EXPECT_EQ(s.exec("SELECT status::text FROM items WHERE id = $1", for_sale[call.n].id)[0][0].str(),
                  "sold");
        break;
      case payment:
        EXPECT_EQ(payments.count(loans[call.n].item_id) ? payments.at(loans[call.n].item_id) : 0, 1);
        EXPECT_EQ(a["amount_paid"].get<double>(), 10.0);
        break;
    }
  }
}

}  // namespace
}  // namespace corvance
