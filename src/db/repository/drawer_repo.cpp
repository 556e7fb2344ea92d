#include "db/repository/drawer_repo.h"

#include "core/money.h"
#include "db/repository/register_context.h"
#include "db/repository/register_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::drawer_repo {

namespace {

using db::CashDrawerSession;
using db::Session;

// Newest open session, of one register or (with NULL) of any.
constexpr std::string_view kOpenSession =
    "SELECT * FROM cash_drawer_sessions WHERE closed_at IS NULL "
    "AND ($1::bigint IS NULL OR register_id = $1::bigint) "
    "ORDER BY opened_at DESC, id DESC LIMIT 1";

// A session's sums so far, one row per tender and type of its money rows
// and per type of its drawer events (none when it has neither), beside its
// id and float; `s` is the session.
#define CORVANCE_SESSION_SUMS                                                              \
  "SELECT s.id, s.opening_amount, f.source, f.tender, f.kind, f.total FROM s "             \
  "LEFT JOIN LATERAL ("                                                                     \
  "SELECT 'txn' AS source, tender_type::text AS tender, type::text AS kind, "               \
  "sum(amount) AS total FROM transactions WHERE drawer_session_id = s.id "                  \
  "GROUP BY tender_type, type "                                                             \
  "UNION ALL SELECT 'event', NULL, event_type::text, sum(amount) FROM drawer_events "       \
  "WHERE session_id = s.id GROUP BY event_type) f ON true"

// A money row stamped with a session keeps that session open until it
// commits: a close waits for it (and counts it), and a recorder arriving
// after a close finds the session closed and no longer matching. The sums
// come along in the same statement, for the range check of the rows the
// recorder is about to write.
constexpr std::string_view kOpenSessionToRecord =
    "WITH s AS (SELECT id, opening_amount FROM cash_drawer_sessions WHERE closed_at IS NULL "
    "AND ($1::bigint IS NULL OR register_id = $1::bigint) "
    "ORDER BY opened_at DESC, id DESC LIMIT 1 FOR SHARE) " CORVANCE_SESSION_SUMS;
constexpr std::string_view kSessionSums =
    "WITH s AS (SELECT id, opening_amount FROM cash_drawer_sessions WHERE id = $1) "
    CORVANCE_SESSION_SUMS;
#undef CORVANCE_SESSION_SUMS
constexpr std::string_view kSessionStillOpen =
    "SELECT id FROM cash_drawer_sessions WHERE id = $1 AND closed_at IS NULL FOR SHARE";

constexpr std::string_view kSessionById = "SELECT * FROM cash_drawer_sessions WHERE id = $1";
// Closing takes the row lock so that two closes of one session serialise and
// the second finds it closed.
constexpr std::string_view kSessionForClose =
    "SELECT * FROM cash_drawer_sessions WHERE id = $1 FOR UPDATE";
constexpr std::string_view kAllSessions =
    "SELECT * FROM cash_drawer_sessions ORDER BY opened_at DESC, id DESC";

// Opens on one register serialise on its row: the one-open-session check
// and the insert run under this lock.
constexpr std::string_view kLockRegister = "SELECT id FROM registers WHERE id = $1 FOR UPDATE";

constexpr std::string_view kCashTransactions =
    "SELECT type, amount FROM transactions WHERE drawer_session_id = $1 "
    "AND (tender_type = 'cash' OR tender_type IS NULL)";
constexpr std::string_view kSessionTransactions =
    "SELECT type, tender_type, amount FROM transactions WHERE drawer_session_id = $1";
constexpr std::string_view kSessionEventAmounts =
    "SELECT event_type, amount FROM drawer_events WHERE session_id = $1";

constexpr std::string_view kEventById = "SELECT * FROM drawer_events WHERE id = $1";
constexpr std::string_view kEventsOfSession =
    "SELECT * FROM drawer_events WHERE session_id = $1 ORDER BY created_at, id";

std::optional<CashDrawerSession> session_by_id(Session& s, long long id, bool for_update = false) {
  db::Result res = s.exec(for_update ? kSessionForClose : kSessionById, id);
  if (res.empty()) return std::nullopt;
  return db::read_row<CashDrawerSession>(res[0]);
}

std::optional<long long> resolve_register(std::optional<long long> register_id) {
  return register_id ? register_id : register_context::get_current_register();
}

Decimal or_zero(const std::optional<Decimal>& d) { return d ? *d : ZERO; }

// ---- keeping a session's figures within their columns
//
// A session's expected cash is stored at close in a money column, and its
// per-tender nets are shown and summed beside it; a movement that carried
// any of them past what the column holds would leave a register that can
// never close (nor, being open, be opened again). So every money row and
// every drawer event is checked against the session's sums before it is
// written. The sums are read with the open-session look-up the row needs
// anyway and kept in the unit of work's memo, moved along by each row, so
// the check costs no statement of its own.

struct Figures {
  Decimal expected = ZERO;
  std::array<Decimal, 5> nets{ZERO, ZERO, ZERO, ZERO, ZERO};
};

constexpr const char* kNoRoomMessage =
    "That would carry this register's drawer figures past $99,999,999.99, more than a drawer "
    "session can record. Close the register and open a new session to record it.";

Figures figures_of(const db::Result& res) {
  Figures f;
  if (res.empty()) return f;
  f.expected = or_zero(res[0]["opening_amount"].opt_decimal());
  for (db::Row r : res) {
    auto source = r["source"].opt_str();
    if (!source) continue;
    const Decimal total = or_zero(r["total"].opt_decimal());
    if (*source == "event") {
      f.expected += total * Decimal(event_sign(r["kind"].as_enum<db::DrawerEventType>()));
      continue;
    }
    const auto tender = r["tender"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
    const Decimal moved = total * Decimal(cash_sign(r["kind"].as_enum<db::TransactionType>()));
    f.nets[static_cast<std::size_t>(tender)] += moved;
    if (tender == db::TenderType::cash) f.expected += moved;
  }
  return f;
}

void ensure_room(const Figures& f) {
  bool fits = money::fits_column(f.expected);
  for (const auto& n : f.nets) fits = fits && money::fits_column(n);
  if (!fits) throw DomainError(kNoRoomMessage);
}

std::string memo_key(long long session_id) {
  return "drawer_repo.figures:" + std::to_string(session_id);
}

std::string figures_text(const Figures& f) {
  std::string out = f.expected.to_plain();
  for (const auto& n : f.nets) out += ";" + n.to_plain();
  return out;
}

Figures figures_from_text(const std::string& text) {
  Figures f;
  std::size_t start = 0;
  for (Decimal* slot : {&f.expected, &f.nets[0], &f.nets[1], &f.nets[2], &f.nets[3], &f.nets[4]}) {
    const std::size_t end = text.find(';', start);
    *slot = Decimal(std::string_view(text).substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return f;
}

// Set as the money-row check of the schema: rows stamped with a session
// whose sums this unit of work read move them, and are refused when they
// would carry them out of range.
void check_money_row(Session& s, const db::Transaction& row) {
  if (!row.drawer_session_id) return;
  auto it = s.memo().find(memo_key(*row.drawer_session_id));
  if (it == s.memo().end() || !it->second) return;
  Figures f = figures_from_text(*it->second);
  const Decimal moved = row.amount * Decimal(cash_sign(row.type));
  f.nets[static_cast<std::size_t>(row.tender_type)] += moved;
  if (row.tender_type == db::TenderType::cash) f.expected += moved;
  ensure_room(f);
  it->second = figures_text(f);
}

[[maybe_unused]] const bool kMoneyRowCheckSet = (db::set_transaction_check(&check_money_row), true);

}  // namespace

int cash_sign(db::TransactionType type) {
  auto it = CASH_SIGN.find(type);
  return it == CASH_SIGN.end() ? 0 : it->second;
}

int event_sign(db::DrawerEventType type) {
  auto it = EVENT_SIGN.find(type);
  return it == EVENT_SIGN.end() ? 0 : it->second;
}

// ---- the open session and the gate

std::optional<CashDrawerSession> get_active_session(Session* db,
                                                    std::optional<long long> register_id) {
  return db::with_session(db, [&](Session& s) -> std::optional<CashDrawerSession> {
    db::Result res = s.exec(kOpenSession, resolve_register(register_id));
    if (res.empty()) return std::nullopt;
    return db::read_row<CashDrawerSession>(res[0]);
  });
}

std::optional<long long> active_session_id(Session& db, std::optional<long long> register_id) {
  auto session = get_active_session(&db, register_id);
  if (!session) return std::nullopt;
  return session->id;
}

void prefetch_active_session_id(Session& db, std::optional<long long> register_id) {
  db.prefetch(kOpenSessionToRecord, {db::to_param(resolve_register(register_id))});
}

std::optional<long long> require_active_session_id(Session& db,
                                                   std::optional<long long> register_id) {
  db::Result res = db.exec(kOpenSessionToRecord, resolve_register(register_id));
  if (!res.empty()) {
    const long long id = res[0]["id"].int64();
    db.memo()[memo_key(id)] = figures_text(figures_of(res));
    return id;
  }
  if (settings_repo::require_open_drawer(&db)) throw NoOpenDrawerError();
  return std::nullopt;
}

std::optional<CashDrawerSession> get_open_session(std::optional<long long>, Session* db) {
  return get_active_session(db);
}

// ---- the session life cycle

CashDrawerSession open_drawer(long long employee_id, const Decimal& opening_amount,
                              std::optional<long long> register_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::optional<long long> reg = resolve_register(register_id);
    if (!reg) reg = register_repo::default_register_id(&s);
    if (!reg) throw DomainError(kNoRegisterMessage);
    s.exec(kLockRegister, *reg);
    if (register_repo::has_open_session(*reg, s)) throw DomainError(kAlreadyOpenMessage);
    CashDrawerSession row = db::insert(s, CashDrawerSession{.register_id = reg,
                                                            .employee_id = employee_id,
                                                            .opening_amount = opening_amount});
    auto out = *session_by_id(s, row.id);
    s.commit();
    return out;
  });
}

std::optional<CashDrawerSession> close_drawer(long long session_id, const Decimal& closing_amount,
                                              std::optional<long long> closed_by_id,
                                              std::optional<std::string> count_breakdown,
                                              Session* db) {
  return close_drawer_once(session_id, closing_amount, closed_by_id, std::move(count_breakdown), db)
      .session;
}

Closing close_drawer_once(long long session_id, const Decimal& closing_amount,
                          std::optional<long long> closed_by_id,
                          std::optional<std::string> count_breakdown, Session* db) {
  return db::with_session(db, [&](Session& s) -> Closing {
    auto session = session_by_id(s, session_id, true);
    if (!session || session->closed_at) return {session, false};
    session->closed_at = utc_now();
    session->closing_amount = closing_amount;
    session->closed_by_id = closed_by_id;
    if (count_breakdown) session->count_breakdown = std::move(count_breakdown);
    session->expected_amount = expected_cash(*session, s);
    db::update(s, *session);
    auto out = session_by_id(s, session_id);
    s.commit();
    return {out, true};
  });
}

std::optional<CashDrawerSession> force_close(long long session_id, long long closed_by_id,
                                             std::optional<std::string> reason,
                                             std::optional<Decimal> counted, Session* db) {
  return force_close_once(session_id, closed_by_id, std::move(reason), std::move(counted), db)
      .session;
}

Closing force_close_once(long long session_id, long long closed_by_id,
                         std::optional<std::string> reason, std::optional<Decimal> counted,
                         Session* db) {
  return db::with_session(db, [&](Session& s) -> Closing {
    auto session = session_by_id(s, session_id, true);
    if (!session || session->closed_at) return {session, false};
    session->closed_at = utc_now();
    session->closed_by_id = closed_by_id;
    session->closing_amount = counted;
    session->expected_amount = expected_cash(*session, s);
    std::string note = "Force-closed by a manager";
    if (reason && !reason->empty()) note += ": " + *reason;
    if (!counted) note += " (till not counted \u2014 UNRECONCILED)";
    const std::string earlier = session->notes.value_or("");
    session->notes = earlier.empty() ? note : earlier + "\n" + note;
    db::update(s, *session);
    auto out = session_by_id(s, session_id);
    s.commit();
    return {out, true};
  });
}

Decimal expected_cash(const CashDrawerSession& session, Session& db) {
  Decimal net = ZERO;
  for (db::Row r : db.exec(kCashTransactions, session.id))
    net += or_zero(r["amount"].opt_decimal()) *
           Decimal(cash_sign(r["type"].as_enum<db::TransactionType>()));
  for (db::Row r : db.exec(kSessionEventAmounts, session.id))
    net += or_zero(r["amount"].opt_decimal()) *
           Decimal(event_sign(r["event_type"].as_enum<db::DrawerEventType>()));
  return session.opening_amount + net;
}

std::optional<Decimal> calculate_variance(const CashDrawerSession& session) {
  if (!session.closing_amount || !session.expected_amount) return std::nullopt;
  return *session.closing_amount - *session.expected_amount;
}

std::optional<CashDrawerSession> get_session_by_id(long long session_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return session_by_id(s, session_id); });
}

std::vector<CashDrawerSession> list_sessions(Session* db) {
  return db::with_session(
      db, [&](Session& s) { return db::read_rows<CashDrawerSession>(s.exec(kAllSessions)); });
}

// ---- tenders, cover and events

TenderTotals tender_totals(const CashDrawerSession& session, Session& db) {
  TenderTotals out;
  auto& nets = out.totals;
  for (db::Row r : db.exec(kSessionTransactions, session.id)) {
    auto tender = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
    auto i = static_cast<std::size_t>(tender);
    nets[i] += or_zero(r["amount"].opt_decimal()) *
               Decimal(cash_sign(r["type"].as_enum<db::TransactionType>()));
    out.counts[i] += 1;
  }
  return out;
}

CanCover can_cover(const Decimal& amount, Session* db) {
  return db::with_session(db, [&](Session& s) {
    auto session = get_active_session(&s);
    if (!session) return CanCover{.no_register = true, .sufficient = false};
    return CanCover{.no_register = false, .sufficient = expected_cash(*session, s) >= amount};
  });
}

db::DrawerEvent add_event(long long session_id, db::DrawerEventType event_type,
                          std::optional<Decimal> amount, std::optional<long long> employee_id,
                          std::optional<std::string> reason, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // Money may only join a session that is still open, and holds it open
    // until committed, so a close counts it.
    if (amount && s.exec(kSessionStillOpen, session_id).empty())
      throw DomainError("No register is open. Open the register first.");
    if (amount) {
      Figures f = figures_of(s.exec(kSessionSums, session_id));
      f.expected += *amount * Decimal(event_sign(event_type));
      ensure_room(f);
    }
    db::DrawerEvent row = db::insert(s, db::DrawerEvent{.session_id = session_id,
                                                        .employee_id = employee_id,
                                                        .event_type = event_type,
                                                        .amount = std::move(amount),
                                                        .reason = std::move(reason)});
    auto out = db::read_row<db::DrawerEvent>(s.exec(kEventById, row.id).at(0));
    s.commit();
    return out;
  });
}

std::vector<db::DrawerEvent> list_events(long long session_id, Session* db) {
  std::vector<db::DrawerEvent> out;
  list_events(session_id, {.row = [&](const db::DrawerEvent& e) { out.push_back(e); }}, db);
  return out;
}

void list_events(long long session_id, const db::EachRow<db::DrawerEvent>& each, Session* db) {
  db::with_session(db, [&](Session& s) {
    db::each_row<db::DrawerEvent>(s, kEventsOfSession, {db::to_param(session_id)}, each.hold, each.row);
  });
}

}  // namespace corvance::drawer_repo
