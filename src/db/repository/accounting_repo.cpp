/*
 * Turns a date range into double-entry lines and refuses the result unless both sides agree to the
 * cent. The revenue summary supplies sales, tax, loan and layaway figures, while two paged queries
 * supply store credit movements and net takings per tender. All three pass through journal(),
 * which rounds each amount, drops empty lines and sums what is left. Because the money side comes
 * from the transaction rows and the other side mostly from the summary, the closing comparison is
 * a real cross-check between them.
 */
#include "db/repository/accounting_repo.h"

#include "db/snapshot.h"

#include "core/text.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/reports_repo.h"
#include "db/repository/settings_repo.h"
#include "db/schema.h"

namespace corvance::accounting_repo {

namespace {

using db::Session;

// The end bound is exclusive, so a row stamped exactly at $2 falls in the next period and
// adjoining periods never count it twice.
constexpr std::string_view kPeriodTransactions =
    "SELECT type, tender_type, amount FROM transactions WHERE created_at >= $1 AND created_at < $2";
constexpr std::string_view kPeriodStoreCredit =
    "SELECT amount, reason, transaction_id IS NOT NULL AS pays_a_row FROM store_credit_entries "
    "WHERE created_at >= $1 AND created_at < $2";

// A total as the imbalance message writes it: as many places as its most
// precise line, one or two (250.0, 249.55).
std::string total_text(const Decimal& total, bool cents) {
  return total.quantize(cents ? 2 : 1).to_plain();
}

// Compares the amount with itself at one place: 249.55 changes, so it has cents, while 250.00 does
// not.
bool has_cents(const Decimal& d) { return d != d.quantize(1); }

constexpr int kPageRows = 2000;

}  // namespace

const AccountNames& DEFAULT_ACCOUNTS() {
  static const AccountNames names = {
      {"acct_cash", "Cash on Hand"},
      {"acct_card_clearing", "Undeposited Funds"},
      {"acct_inventory", "Inventory Asset"},
      {"acct_loans_receivable", "Pawn Loans Receivable"},
      {"acct_sales_income", "Sales Income"},
      {"acct_cogs", "Cost of Goods Sold"},
      {"acct_sales_tax_payable", "Sales Tax Payable"},
      {"acct_finance_income", "Interest & Fee Income"},
      {"acct_layaway_deposits", "Customer Deposits (Layaway)"},
      {"acct_store_credit", "Store Credit Payable"},
      {"acct_store_credit_expense", "Store Credit Issued (Promotional)"},
  };
  return names;
}

// Half-even sends a tie to the even cent: 0.125 gives 0.12 and 0.135 gives 0.14.
Decimal _d(const std::optional<Decimal>& value) {
  if (!value || value->is_zero()) return ZERO;
  return value->quantize(2, Rounding::HalfEven);
}


AccountNames account_names(Session* db) {
  AccountNames out;
  for (const auto& [key, fallback] : DEFAULT_ACCOUNTS()) {
    // Trimming comes before the empty test, so a name made only of spaces also falls back to the
    // default.
    std::string name = text::trim(settings_repo::get_setting(key, std::string(), db).value_or(""));
    out.emplace_back(key, name.empty() ? fallback : name);
  }
  return out;
}

std::array<Decimal, 5> _tender_split(Date start, Date end, Session& db) {
  const auto [from, to] = reports_repo::_day_bounds(start, end);
  std::array<Decimal, 5> totals;
  totals.fill(ZERO);
  // A range's rows are read a page at a time, never whole.
  db::Cursor rows(db, kPeriodTransactions, {db::to_param(from), db::to_param(to)});
  while (!rows.done())
    for (db::Row r : rows.fetch(kPageRows)) {
    // A row with no tender recorded counts as cash. The enum's value is the array index, so
    // TenderType values must stay within 0 to 4.
    auto tender = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
    // Each amount is rounded before it is signed and added, so the total is a sum of whole-cent
    // rows.
    totals[static_cast<std::size_t>(tender)] +=
        _d(r["amount"].opt_decimal()) *
        Decimal(drawer_repo::cash_sign(r["type"].as_enum<db::TransactionType>()));
    }
  for (auto& t : totals) t = _d(t);
  return totals;
}

StoreCreditMovement _store_credit_movement(Date start, Date end, Session& db) {
  const auto [from, to] = reports_repo::_day_bounds(start, end);
  StoreCreditMovement m;
  db::Cursor rows(db, kPeriodStoreCredit, {db::to_param(from), db::to_param(to)});
  while (!rows.done())
    for (db::Row r : rows.fetch(kPageRows)) {
    const Decimal amt = _d(r["amount"].opt_decimal());
    const std::string reason = r["reason"].opt_str().value_or("");
    if (amt > ZERO) {
      // The order matters: a refund entry that also has a transaction is counted once, as a
      // refund. Only a positive entry with neither reaches issued_other, which journal() books as
      // an expense.
      if (reason == "refund") m.issued_refund += amt;
      else if (r["pays_a_row"].boolean()) m.issued_payout += amt;
      else m.issued_other += amt;
    } else {
      (reason == "adjustment" ? m.spent_adjustment : m.spent_sale) -= amt;
    }
    }
  m.issued = m.issued_refund + m.issued_payout + m.issued_other;
  m.spent = m.spent_sale + m.spent_adjustment;
  return m;
}

Journal journal(Date start, Date end, Session* db) {
  return db::with_session(db, [&](Session& s) {
    const auto summary = reports_repo::revenue_summary(start, end, &s);
    const AccountNames names = account_names(&s);
    // A key missing from the list comes back as its own text, so a line still gets an account.
    auto name = [&](std::string_view key) {
      for (const auto& [k, v] : names)
        if (k == key) return v;
      return std::string(key);
    };

    Journal j{.start = start, .end = end, .accounts = names};
    auto line = [&](std::string_view key, const Decimal& debit, const Decimal& credit,
                    std::string memo) {
      // Rounding happens before the zero test and before the totals, so an amount that rounds to
      // 0.00 leaves no line and the sums match the lines shown.
      Decimal dr = _d(debit), cr = _d(credit);
      if (dr.is_zero() && cr.is_zero()) return;
      j.lines.push_back({name(key), dr, cr, std::move(memo)});
    };

    // The same rounded cost is debited to one account and credited to another, so this pair
    // balances by itself. A cash sale of 100.00 plus 8.00 tax on goods costing 60.00 debits 60.00
    // and 108.00, and credits 100.00, 8.00 and 60.00: 168.00 each side.
    const Decimal cost = _d(summary.sales.cost_basis);
    line("acct_sales_income", ZERO, _d(summary.sales.proceeds),
         "Retail sales, ex-tax (" + std::to_string(summary.sales.count) + " sale lines)");
    line("acct_sales_tax_payable", ZERO, _d(summary.sales.tax_collected),
         "Sales tax collected \u2014 owed to the state, not income");
    line("acct_cogs", cost, ZERO, "Cost basis of items sold");
    line("acct_inventory", ZERO, cost, "Inventory relieved at cost");
    line("acct_finance_income", ZERO, _d(summary.finance_income.total),
         "Interest, storage and fees earned on pawn loans");
    line("acct_layaway_deposits", ZERO, _d(summary.layaway.payments_collected),
         "Layaway payments held against undelivered goods");
    line("acct_inventory", _d(summary.cash_out.buy_spend), ZERO,
         "Items purchased over the counter (" + std::to_string(summary.cash_out.buy_count) + ")");
    line("acct_loans_receivable", _d(summary.cash_out.pawn_disbursed), ZERO,
         "Pawn principal advanced (" + std::to_string(summary.cash_out.pawn_count) + " loans)");
    line("acct_loans_receivable", ZERO, _d(summary.principal_repaid),
         "Pawn principal repaid \u2014 a receivable reducing, not income");

    const StoreCreditMovement credit = _store_credit_movement(start, end, s);
    line("acct_store_credit", ZERO, credit.issued, "Store credit issued \u2014 owed back to customers");
    line("acct_store_credit", credit.spent, ZERO, "Store credit redeemed or withdrawn");
    // Goodwill of 25.00 is credited to the liability within credit.issued and debited here, since
    // no tender row exists to offset it.
    line("acct_store_credit_expense", credit.issued_other, ZERO,
         "Store credit granted as goodwill or adjustment");
    line("acct_store_credit_expense", ZERO, credit.spent_adjustment,
         "Store credit withdrawn by adjustment \u2014 reverses the grant");

    const auto split = _tender_split(start, end, s);
    const Decimal cash = split[static_cast<std::size_t>(db::TenderType::cash)];
    // These non-cash tenders share one clearing account, so a card refund can offset a cheque
    // taken in the same period.
    const Decimal card_like = split[static_cast<std::size_t>(db::TenderType::card)] +
                              split[static_cast<std::size_t>(db::TenderType::check)] +
                              split[static_cast<std::size_t>(db::TenderType::other)];
    if (cash > ZERO) line("acct_cash", cash, ZERO, "Net cash through the till");
    // A negative net moves to the credit side with its sign turned: -150.00 becomes a credit of
    // 150.00. A net of exactly zero adds no line.
    if (cash < ZERO) line("acct_cash", ZERO, -cash, "Net cash paid out of the till");
    if (card_like > ZERO)
      line("acct_card_clearing", card_like, ZERO,
           "Card, cheque and other non-cash takings awaiting deposit");
    if (card_like < ZERO) line("acct_card_clearing", ZERO, -card_like, "Non-cash payments out");

    Decimal debits = ZERO, credits = ZERO;
    bool debit_cents = false, credit_cents = false;
    for (const auto& l : j.lines) {
      debits += l.debit;
      credits += l.credit;
      // Precision follows the lines, not the sum: 0.55 and 0.45 are written as 1.00.
      debit_cents = debit_cents || has_cents(l.debit);
      credit_cents = credit_cents || has_cents(l.credit);
    }
    // There is no tolerance, as every line is already in whole cents. Debits of 250.00 against
    // credits of 249.55 read "250.0 vs 249.55 (difference 0.45)"; the difference is negative when
    // credits are larger.
    if (debits != credits)
      throw JournalImbalance(
          "Journal does not balance: debits " + total_text(debits, debit_cents) + " vs credits " +
          total_text(credits, credit_cents) + " (difference " +
          total_text(debits - credits, debit_cents || credit_cents) +
          "). The period totals and the per-transaction tender records disagree \u2014 do not "
          "hand this to an accountant until it is explained.");
    // Reached only when the sides agree, which is why the journal's balanced flag can keep its
    // default of true. A period with no activity passes too, with no lines and both totals at
    // 0.00.
    j.total_debit = debits;
    j.total_credit = credits;
    return j;
  });
}

}  // namespace corvance::accounting_repo
