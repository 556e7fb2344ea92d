#pragma once
// Drawer sessions (shifts) on the shop's registers: opening with the float,
// closing with the count and the expected cash, the manager's force close,
// drawer events (pay-ins, pay-outs, cash drops, no-sales), per-tender totals
// and the open-drawer gate that every money-moving operation passes.
//
// The drawer session a call means is the open session of the current
// register (the request's X-Register-Id binding, see register_context); with
// no register bound (the command-line tool, an unbound device) it is the
// most recently opened of all open sessions.
//
// Look-ups and expected_cash never commit. The writers (open_drawer,
// close_drawer, force_close, add_event) commit and re-read, also on a
// session the caller hands in, which commits the caller's pending work too.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "db/repository/drawer_errors.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::drawer_repo {

// The decimal zero every sum here starts from.
inline const Decimal ZERO = Decimal("0.00");

// Which way a transaction type moves money through the till: +1 in, -1 out,
// 0 no cash. Amounts are stored positive; the sign gives the direction. The
// journal's tender split and the register report read the same map.
inline const std::map<db::TransactionType, int> CASH_SIGN = {
    {db::TransactionType::sale, 1},        {db::TransactionType::redemption, 1},
    {db::TransactionType::renewal, 1},     {db::TransactionType::payment, 1},
    {db::TransactionType::layaway, 1},     {db::TransactionType::buy, -1},
    {db::TransactionType::pawn, -1},       {db::TransactionType::refund, -1},
    {db::TransactionType::forfeiture, 0},  {db::TransactionType::writeoff, 0},
};

// The same for drawer events.
inline const std::map<db::DrawerEventType, int> EVENT_SIGN = {
    {db::DrawerEventType::pay_in, 1},
    {db::DrawerEventType::pay_out, -1},
    {db::DrawerEventType::cash_drop, -1},
    {db::DrawerEventType::no_sale, 0},
};

// The maps read with 0 for a member they lack.
int cash_sign(db::TransactionType type);
int event_sign(db::DrawerEventType type);

inline constexpr const char* kNoRegisterMessage =
    "No register is configured. Add a register in Settings first.";
inline constexpr const char* kAlreadyOpenMessage =
    "This register already has an open session. Close it before opening a new one.";

// ---- the open session and the gate

// The open session of `register_id`, else of the current register, else the
// newest open session of any register.
std::optional<db::CashDrawerSession> get_active_session(
    db::Session* db = nullptr, std::optional<long long> register_id = std::nullopt);
std::optional<long long> active_session_id(db::Session& db,
                                           std::optional<long long> register_id = std::nullopt);
// Sends require_active_session_id's look-up ahead with the session's next
// statement, so that it costs no round trip of its own.
void prefetch_active_session_id(db::Session& db, std::optional<long long> register_id = std::nullopt);
// For money-moving operations: the open session's id to stamp the row with;
// none when no session is open and the shop does not require one (setting
// require_open_drawer); NoOpenDrawerError when it does.
// The session's sums come along: a money row stamped with it afterwards in
// this unit of work is refused (DomainError) before it is written when it
// would carry the expected cash or a tender's net past what a money column
// holds, so the register can always be closed.
std::optional<long long> require_active_session_id(
    db::Session& db, std::optional<long long> register_id = std::nullopt);
// get_active_session on the current register; the employee id is accepted
// for the command-line tool's sake and not used.
std::optional<db::CashDrawerSession> get_open_session(
    std::optional<long long> employee_id = std::nullopt, db::Session* db = nullptr);

// ---- the session life cycle

// Opens on `register_id`, else the current register, else the default
// register. DomainError kNoRegisterMessage when none resolves, and
// kAlreadyOpenMessage when that register has an open session already (the
// register row is locked around that check, so two racing opens can't both
// pass it). An id that names no register fails at the insert.
db::CashDrawerSession open_drawer(long long employee_id, const Decimal& opening_amount,
                                  std::optional<long long> register_id = std::nullopt,
                                  db::Session* db = nullptr);

// Stores the count, the closer, the breakdown (when given) and the expected
// cash. None when no session has that id; an already closed session comes
// back unchanged.
std::optional<db::CashDrawerSession> close_drawer(
    long long session_id, const Decimal& closing_amount,
    std::optional<long long> closed_by_id = std::nullopt,
    std::optional<std::string> count_breakdown = std::nullopt, db::Session* db = nullptr);

// What a close did: the session as stored after it (none for an unknown
// id), and whether this call closed it; false when it was closed already,
// by a close that raced this one among others.
struct Closing {
  std::optional<db::CashDrawerSession> session;
  bool closed_here = false;
};
Closing close_drawer_once(long long session_id, const Decimal& closing_amount,
                          std::optional<long long> closed_by_id = std::nullopt,
                          std::optional<std::string> count_breakdown = std::nullopt,
                          db::Session* db = nullptr);

// A manager's close of a shift somebody walked away from: without `counted`
// the count stays empty (unreconciled) rather than invented. Appends a note.
// Returns as close_drawer.
std::optional<db::CashDrawerSession> force_close(long long session_id, long long closed_by_id,
                                                 std::optional<std::string> reason = std::nullopt,
                                                 std::optional<Decimal> counted = std::nullopt,
                                                 db::Session* db = nullptr);
Closing force_close_once(long long session_id, long long closed_by_id,
                         std::optional<std::string> reason = std::nullopt,
                         std::optional<Decimal> counted = std::nullopt, db::Session* db = nullptr);

// Opening float + signed cash-tender transactions + signed drawer events,
// exact, no rounding.
Decimal expected_cash(const db::CashDrawerSession& session, db::Session& db);
// Count minus expected; none unless both are stored.
std::optional<Decimal> calculate_variance(const db::CashDrawerSession& session);

std::optional<db::CashDrawerSession> get_session_by_id(long long session_id,
                                                       db::Session* db = nullptr);
// Every session, newest opened first.
std::vector<db::CashDrawerSession> list_sessions(db::Session* db = nullptr);

// ---- tenders, cover and events

// One session's signed net and count per tender, indexed by TenderType in
// its declaration order (all five always present).
struct TenderTotals {
  std::array<Decimal, 5> totals{ZERO, ZERO, ZERO, ZERO, ZERO};
  std::array<long long, 5> counts{};
};
TenderTotals tender_totals(const db::CashDrawerSession& session, db::Session& db);

// Whether the current register's open session holds at least `amount`;
// the figure itself never leaves.
struct CanCover {
  bool no_register = false;
  bool sufficient = false;
};
CanCover can_cover(const Decimal& amount, db::Session* db = nullptr);

// Stored as given (the routes check the values); committed and re-read. An
// event with an amount is refused (DomainError) once its session is closed,
// and when it would carry the session's expected cash out of what its
// column holds.
db::DrawerEvent add_event(long long session_id, db::DrawerEventType event_type,
                          std::optional<Decimal> amount = std::nullopt,
                          std::optional<long long> employee_id = std::nullopt,
                          std::optional<std::string> reason = std::nullopt,
                          db::Session* db = nullptr);
// Oldest first.
std::vector<db::DrawerEvent> list_events(long long session_id, db::Session* db = nullptr);
// The same handed out as they are read, a page at a time (a shift left
// open for weeks has many).
void list_events(long long session_id, const db::EachRow<db::DrawerEvent>& each, db::Session* db = nullptr);

}  // namespace corvance::drawer_repo
