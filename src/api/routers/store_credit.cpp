/*
 * Reads and moves customers' store credit, which is kept as a ledger of signed entries. A grant or
 * a correction goes through the same steps: check the role, parse and validate the request, add
 * one ledger entry, read the balance back, write an audit record, answer. Corrections never edit
 * an old entry; they add one in the needed direction. The customer's balance and history are read
 * in a single database view and written out as they are read, so the two agree and a long history
 * need not be held in memory.
 */
#include "api/routers/store_credit.h"

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/store_credit_repo.h"
#include "db/session.h"

namespace corvance::api::routers::store_credit {

namespace {

// The ledger's columns: numeric(10, 2) and varchar(40). Past them the insert
// would fail as a server error, so such requests are refused up front.
constexpr std::size_t kReasonLimit = 40;

// Only the amount is required. A missing or empty reason is recorded as "manual", and notes may be
// left out.
struct CreditIssue {
  static constexpr std::string_view model_name = "CreditIssue";
  Decimal amount{};
  std::optional<std::string> reason{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = CreditIssue;
    return std::tuple{field("amount", &M::amount, required),
                      field("reason", &M::reason),
                      field("notes", &M::notes)};
  }
  static CreditIssue parse(Input& in) { return parse_model<CreditIssue>(in); }
};

// The amount is signed here: a positive one adds credit and a negative one takes it away. Notes
// are required, since they are the explanation kept for the correction.
struct CreditAdjust {
  static constexpr std::string_view model_name = "CreditAdjust";
  Decimal amount{};
  std::string notes{};
  static constexpr auto fields() {
    using M = CreditAdjust;
    return std::tuple{field("amount", &M::amount, required),
                      field("notes", &M::notes, required)};
  }
  static CreditAdjust parse(Input& in) { return parse_model<CreditAdjust>(in); }
};

// ---- answers

struct CreditEntryOut {
  // One ledger line as shown to the client. The balance after it comes from the history reader,
  // which supplies it beside the entry and not as part of it.
  static constexpr std::string_view model_name = "StoreCreditEntry";
  long long id = 0;
  Decimal amount, balance_after;
  std::optional<std::string> reason, notes;
  std::optional<long long> employee_id, transaction_id;
  std::optional<std::string> created_at;
  static constexpr auto fields() {
    using M = CreditEntryOut;
    return std::tuple{field("id", &M::id),
                      field("amount", &M::amount, {.description = "negative when credit was spent"}),
                      field("balance_after", &M::balance_after),
                      field("reason", &M::reason),
                      field("notes", &M::notes),
                      field("employee_id", &M::employee_id),
                      field("transaction_id", &M::transaction_id),
                      field("created_at", &M::created_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Describes the whole answer, though the handler never fills entries in memory; it writes them one
// by one into the list's place.
struct CreditBalance {
  static constexpr std::string_view model_name = "StoreCreditBalance";
  long long customer_id = 0;
  Decimal balance;
  std::vector<CreditEntryOut> entries;
  static constexpr auto fields() {
    using M = CreditBalance;
    return std::tuple{field("customer_id", &M::customer_id),
                      field("balance", &M::balance),
                      field("entries", &M::entries, {.description = "newest first"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Carries the id of the new ledger entry along with the balance read after it was added.
struct CreditIssued {
  static constexpr std::string_view model_name = "StoreCreditIssued";
  long long entry_id = 0;
  Decimal balance;
  static constexpr auto fields() {
    return std::tuple{field("entry_id", &CreditIssued::entry_id),
                      field("balance", &CreditIssued::balance)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct CreditAdjusted {
  static constexpr std::string_view model_name = "StoreCreditAdjusted";
  Decimal balance;
  static constexpr auto fields() { return std::tuple{field("balance", &CreditAdjusted::balance)}; }
  static constexpr ModelRules rules{.answer = true};
};

struct CreditOutstanding {
  static constexpr std::string_view model_name = "StoreCreditOutstanding";
  Decimal outstanding;
  static constexpr auto fields() {
    return std::tuple{field("outstanding", &CreditOutstanding::outstanding)};
  }
  static constexpr ModelRules rules{.answer = true};
};

using money::money_text;

// The one view a balance and its entries are read in.
constexpr std::string_view kOneView = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// Returns the amount unchanged, so the check can sit inside an initializer. numeric(10, 2) leaves
// eight digits before the point, which makes 99,999,999.99 the largest amount it holds.
Decimal checked_amount(const Decimal& amount) {
  if (!money::fits_column(amount))
    throw DomainError("Store credit amounts must be below $100,000,000.00.");
  return amount;
}

Response get_balance(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  in.finish();
  // Settled before the answer is begun, so an unknown customer gets a plain 404 and not a partly
  // written body.
  if (!customer_repo::get_customer_by_id(customer_id)) throw NotFound("Customer not found");
  // The balance and the entries in one view, the entries written as they
  // are read: what is held is a page of them, one's JSON and the text.
  db::Session s;
  // Must come before any read through this session: PostgreSQL refuses to change the isolation
  // level once a transaction has run a query. Without it, a movement recorded between the two
  // reads could show in the entries but not in the balance.
  s.defer(kOneView, {});
  ListAnswer answer(req);
  const db::PageHold hold = answer.page_hold();
  // Read through the same session as the history below; a read outside it would not share the
  // view.
  const CreditBalance out{.customer_id = customer_id,
                          .balance = quantize_money(store_credit_repo::balance(customer_id, &s)),
                          .entries = {}};
  // The struct supplies the other members, and the callback supplies the elements of entries. It
  // captures the session, the hold and the customer id by reference, so the answer has to be
  // finished while they are still in scope.
  answer.object(to_json(out), {{"entries", [&] {
    store_credit_repo::each_history(customer_id, s, hold, [&](const store_credit_repo::HistoryEntry& h) {
      const auto& e = h.entry;
      answer.value(to_json(CreditEntryOut{.id = e.id,
                                          .amount = quantize_money(e.amount),
                                          .balance_after = quantize_money(h.balance_after),
                                          .reason = e.reason,
                                          .notes = e.notes,
                                          .employee_id = e.employee_id,
                                          .transaction_id = e.transaction_id,
                                          .created_at = iso_or_null(e.created_at)}));
    });
  }}});
  return answer.finish();
}

Response issue_credit(Request& req) {
  // The manager's record is kept because its id goes into both the ledger entry and the audit
  // record.
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  CreditIssue body = CreditIssue::parse(in);
  in.finish();
  const std::string reason = body.reason && !body.reason->empty() ? *body.reason : "manual";
  // Counts characters, not bytes, as varchar(40) does. Forty accented letters of two bytes each
  // take 80 bytes in UTF-8 and still pass.
  if (unicode::decode_utf8(reason).size() > kReasonLimit)
    throw DomainError("The reason must be at most 40 characters.");
  // The amount is checked while the argument is being built, so one out of range throws before the
  // ledger is touched.
  auto entry = store_credit_repo::issue({.customer_id = customer_id,
                                         .amount = checked_amount(body.amount),
                                         .employee_id = me.id,
                                         .reason = reason,
                                         .notes = body.notes});
  // Read back from the ledger after the entry was added, so the audit text and the answer show the
  // same figure.
  const Decimal bal = store_credit_repo::balance(customer_id);
  // The amount as the ledger keeps it (to the even cent), which is what the
  // balance moved by.
  std::string detail = "Issued $" + money_text(entry.amount) + " store credit";
  if (body.notes && !body.notes->empty()) detail += " \xE2\x80\x94 " + *body.notes;
  detail += "; balance now $" + money_text(bal);
  auth::record_audit(req, "store_credit.issue", me.id, "customer", customer_id, detail);
  return json_response(to_json(CreditIssued{.entry_id = entry.id, .balance = quantize_money(bal)}));
}

Response adjust_credit(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  CreditAdjust body = CreditAdjust::parse(in);
  in.finish();
  // Notes of nothing but whitespace are refused, yet accepted notes are stored as typed, outer
  // spaces included.
  if (unicode::strip(body.notes).empty()) throw DomainError("An adjustment needs a reason.");
  // A zero would have no direction: the sign test below would send it to spend.
  if (body.amount.is_zero()) throw DomainError("Adjustment cannot be zero.");
  // Checked with its sign still on; the sign is dropped only when the movement is built.
  const Decimal amount = checked_amount(body.amount);
  // Holds the size of the correction alone. Its direction is given by which repository function
  // receives it.
  store_credit_repo::Movement m{.customer_id = customer_id,
                                .amount = amount.abs(),
                                .employee_id = me.id,
                                .reason = "adjustment",
                                .notes = body.notes};
  // An amount of 15 issues 15, and -15 spends 15. The audit text below uses the returned entry's
  // amount, which is negative for a spend, and not the positive one passed in.
  const db::StoreCreditEntry entry =
      amount.sign() > 0 ? store_credit_repo::issue(m) : store_credit_repo::spend(m);
  const Decimal bal = store_credit_repo::balance(customer_id);
  auth::record_audit(req, "store_credit.adjust", me.id, "customer", customer_id,
                     "Adjusted store credit by $" + money_text(entry.amount, true) + " \xE2\x80\x94 " +
                         body.notes + "; balance now $" + money_text(bal));
  return json_response(to_json(CreditAdjusted{.balance = quantize_money(bal)}));
}

Response outstanding(Request& req) {
  auth::get_current_employee(req);
  return json_response(
      to_json(CreditOutstanding{.outstanding = quantize_money(store_credit_repo::outstanding_total())}));
}

}  // namespace

// The bare path gives the shop's total, while paths with an id concern one customer. The name in
// braces must stay the one the handlers pass to path_int. The two routes that move credit also
// list 403, for employees below manager.
Router router() {
  Router r;
  r.get("/{customer_id:int}", get_balance, {.answer = answer<CreditBalance>()},
        "Get a customer's store-credit balance");
  r.post("/{customer_id:int}/issue", issue_credit,
         {.body = body<CreditIssue>(), .answer = answer<CreditIssued>()},
         "Issue store credit to a customer", {403});
  r.post("/{customer_id:int}/adjust", adjust_credit,
         {.body = body<CreditAdjust>(), .answer = answer<CreditAdjusted>()},
         "Adjust a customer's store credit", {403});
  r.get("", outstanding, {.answer = answer<CreditOutstanding>()},
        "List outstanding store-credit balances");
  return r;
}

}  // namespace corvance::api::routers::store_credit
