// The drawer views under blind close, the can-cover probe, the shift
// history, and drawer events and the drawer pop over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drawer/fixtures.h"
#include "support/answer_check.h"
#include "support/golden_answers.h"
#include "support/scoped_env.h"
#include "support/taken_port.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Checks over HTTP what the drawer routes show to each role and what events and pops do. Most
// tests start from busy_shift, which seeds an open shift expected to hold 122.00, and then compare
// views, the cover probe or audit rows against that figure. PRINTER_IP is held unset for the life
// of the fixture, so a pop finds no printer until a test configures one. Tests that need a kick to
// arrive listen on a local TakenPort and point the printer settings at it, which has to happen
// before the request is sent.
class DrawerViewsApi : public DrawerStaffDb {
 protected:
  // An open shift on Front with a little of everything in it.
  db::CashDrawerSession busy_shift() {
    front_ = reg("Front");
    auto s = open_session(front_.id, clerk_.employee.id, "100.00");
    // Expected cash comes to 100.00 + 25.00 - 3.00 = 122.00, since the card sale doesn't touch the
    // till. Tests index into the views by this seeding order: the cash sale is the first
    // transaction, the pay-out the first event and the no-sale the second.
    tx(s.id, TransactionType::sale, "25.00", TenderType::cash, "ring");
    tx(s.id, TransactionType::sale, "40.00", TenderType::card);
    event(s.id, DrawerEventType::pay_out, "3.00");
    event(s.id, DrawerEventType::no_sale);
    return s;
  }

  testing::TestResponse event_post(const Json& body) const {
    return as_clerk_.post("/api/drawer/events", body);
  }
  // The body names the clerk, with the clerk's own PIN unless another is given. No reason is
  // included, so a test that wants one adds it.
  Json event_body(const std::string& type, double amount, const std::string& pin = "") const {
    return {{"type", type},
            {"amount", amount},
            {"employee_id", clerk_.employee.id},
            {"pin", pin.empty() ? clerk_.pin : pin}};
  }

  // Filled in by busy_shift or by the test itself; until then it names no stored register.
  db::Register front_;
  testing::ScopedEnv no_ip_{"PRINTER_IP", nullptr};
};

TEST_F(DrawerViewsApi, BlindCloseHidesAnOpenTillFromAllButAdmins) {
  busy_shift();
  // A manager is kept as blind as a clerk while the shift is open. Only the admin sees the
  // figures.
  for (const TestClient* c : {&as_clerk_, &as_manager_}) {
    const Json v = c->get("/api/drawer/active").json();
    EXPECT_EQ(v["blind"], true);
    EXPECT_EQ(v["blind_setting"], true);
    // Hidden figures are sent as null with their keys kept, so a client finds the same fields
    // whether or not the view is blind.
    EXPECT_EQ(v["expected_now"], nullptr);
    EXPECT_EQ(v["tender_totals"], nullptr);
    EXPECT_EQ(v["tender_counts"], nullptr);
    EXPECT_EQ(v["session"]["opening_amount"], 100.0);
    EXPECT_EQ(v["session"]["opened_by"], "Cat Clerk");
    // Amounts on single rows are hidden too, since they would let a reader add up the till. Event
    // types and tenders remain visible.
    EXPECT_EQ(v["events"][0]["amount"], nullptr);
    EXPECT_EQ(v["events"][0]["type"], "pay_out");
    EXPECT_EQ(v["transactions"][0]["amount"], nullptr);
    EXPECT_EQ(v["transactions"][0]["notes"], nullptr);
    EXPECT_EQ(v["transactions"][0]["tender_type"], "cash");
  }
  const Json full = as_admin_.get("/api/drawer/active").json();
  EXPECT_EQ(full["blind"], false);
  EXPECT_EQ(full["expected_now"], 122.0);
  EXPECT_EQ(full["tender_totals"]["card"], 40.0);
  // The count covers transactions only: one cash sale, with the pay-out not included.
  EXPECT_EQ(full["tender_counts"]["cash"], 1);
  EXPECT_EQ(full["events"][0]["amount"], 3.0);
  EXPECT_EQ(full["events"][1]["amount"], nullptr);  // a no-sale has none
  EXPECT_EQ(full["transactions"][0]["notes"], "ring");
  // Keys in their published order.
  std::vector<std::string> keys;
  // Walks the parsed object in its stored order, which tests the order of the keys and not just
  // their presence.
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"open", "blind", "blind_setting", "session",
                                            "expected_now", "tender_totals", "tender_counts",
                                            "events", "transactions"}));

  // The stored value takes effect on the next request. The value no switches blind close off, and
  // True with a capital switches it on again.
  setting("drawer_blind_close", "no");
  EXPECT_EQ(as_clerk_.get("/api/drawer/active").json()["expected_now"], 122.0);
  setting("drawer_blind_close", "True");
  EXPECT_EQ(as_clerk_.get("/api/drawer/active").json()["blind"], true);
}

TEST_F(DrawerViewsApi, IdleAnswerAndClosedSessions) {
  // Without an open session the answer has just these three keys and no session key at all.
  EXPECT_EQ(as_clerk_.get("/api/drawer/active").json(),
            (Json{{"open", false}, {"blind", true}, {"blind_setting", true}}));
  EXPECT_EQ(as_admin_.get("/api/drawer/active").json()["blind"], false);

  auto s = busy_shift();
  // Counts ten cents more than the expected 122.00, which gives the variance checked below.
  drawer_repo_close(s.id, "122.10");
  const Json v = as_manager_.get("/api/drawer/sessions/" + std::to_string(s.id)).json();
  EXPECT_EQ(v["open"], false);
  // Once the shift is closed, the manager sees its figures even though the blind setting is still
  // on.
  EXPECT_EQ(v["blind"], false);
  EXPECT_EQ(v["expected_now"], 122.0);
  EXPECT_EQ(v["session"]["expected_amount"], 122.0);
  EXPECT_EQ(v["session"]["variance"].dump(), "0.1");  // exact, not 122.1 - 122.0 in binary
  // Expected 122.00 less opening 100.00. The counted 122.10 plays no part.
  EXPECT_EQ(v["session"]["net_cash"], 22.0);
  EXPECT_EQ(v["session"]["register_name"], "Front");
  EXPECT_EQ(as_manager_.get("/api/drawer/sessions/9999").detail(), "Session not found");
}

TEST_F(DrawerViewsApi, HistoryIsNewestFirstAndClamped) {
  auto r = reg("Front");
  auto retired = reg("Old", false);
  auto e = employee("Bob", "Till");
  // The earliest opening, so it comes last in the list, at index 3. Its register is retired, and
  // the history must still show the name.
  auto closed = open_session(retired.id, e.id, "5.00", at("2025-01-01T08:00:00"));
  drawer_repo_close(closed.id, "5.00");
  // Opens sessions at 10:00, 11:00 and 12:00, with a register only on the last. The two without a
  // register can be open side by side.
  for (int h = 10; h < 13; ++h)
    open_session(h == 12 ? std::optional<long long>(r.id) : std::nullopt, e.id, "1.00",
            at("2025-01-01T" + std::to_string(h) + ":00:00"));

  const Json all = as_manager_.get("/api/drawer/sessions").json();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["opened_at"], "2025-01-01T12:00:00");
  EXPECT_EQ(all[0]["register_name"], "Front");
  EXPECT_EQ(all[1]["register_name"], nullptr);
  EXPECT_EQ(all[0]["closed_at"], nullptr);
  EXPECT_EQ(all[0]["expected_amount"], nullptr);
  EXPECT_EQ(all[0]["unreconciled"], false);
  EXPECT_EQ(all[3]["register_name"], "Old");
  EXPECT_EQ(all[3]["opened_by"], "Bob Till");
  EXPECT_EQ(all[3]["expected_amount"], 5.0);
  // A limit below the range is raised to 1 instead of being refused, and a large one is accepted
  // as well. Only a value that isn't a number gives a 422.
  EXPECT_EQ(as_manager_.get("/api/drawer/sessions?limit=0").json().size(), 1u);
  EXPECT_EQ(as_manager_.get("/api/drawer/sessions?limit=2").json().size(), 2u);
  EXPECT_EQ(as_manager_.get("/api/drawer/sessions?limit=500").json().size(), 4u);
  auto bad = as_manager_.get("/api/drawer/sessions?limit=ten");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"][0]["loc"], (Json{"query", "limit"}));
  // Twenty unless asked.
  for (int i = 0; i < 17; ++i) open_session(std::nullopt, e.id, "1.00");
  EXPECT_EQ(as_manager_.get("/api/drawer/sessions").json().size(), 20u);
}

TEST_F(DrawerViewsApi, CanCover) {
  auto s = busy_shift();  // expected 122.00
  // The amount goes into the query exactly as written, and the optional headers let a probe speak
  // for a device bound to a register.
  auto probe = [&](const std::string& amount, const testing::HeaderList& headers = {}) {
    return as_clerk_.get("/api/drawer/can-cover?amount=" + amount, headers);
  };
  EXPECT_EQ(probe("122").json(), (Json{{"no_register", false}, {"sufficient", true}}));
  // The shift holds exactly 122.00, so that amount is covered and one cent more isn't.
  EXPECT_EQ(probe("122.01").json()["sufficient"], false);
  EXPECT_EQ(probe("0").json()["sufficient"], true);
  auto negative = probe("-0.01");
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.detail(), "amount must be >= 0");
  auto other = reg("Back");
  // The header ties the probe to Back, which has no open session. Front's 122.00 isn't used in its
  // place, and even an amount of 0 isn't covered.
  EXPECT_EQ(probe("0", {{"X-Register-Id", std::to_string(other.id)}}).json(),
            (Json{{"no_register", true}, {"sufficient", false}}));
}

TEST_F(DrawerViewsApi, EventsAreCheckedRecordedAuditedAndFireTheDrawer) {
  auto s = busy_shift();
  // The wrong PIN in these bodies reveals the order of the checks. A bad type is reported before
  // the PIN, and a bad PIN before a zero amount. No-sales aren't accepted on this route, and type
  // names must match in case.
  auto lower = event_post(event_body("no_sale", 5, "0000"));
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.detail(), "Invalid event type: no_sale");
  EXPECT_EQ(event_post(event_body("PAY_IN", 5, "0000")).detail(), "Invalid event type: PAY_IN");
  EXPECT_EQ(event_post(event_body("pay_in", 0, "0000")).detail(), "Invalid PIN");
  EXPECT_EQ(event_post(event_body("pay_in", 0)).detail(), "Amount must be greater than zero");
  EXPECT_EQ(event_post(event_body("pay_in", -5)).detail(), "Amount must be greater than zero");

  // More than the drawer holds: recorded as asked.
  Json body = event_body("pay_out", 1000);
  body["reason"] = "lunch";
  auto paid = event_post(body);
  // The movement is recorded and answered with 200 although no printer could be reached. The
  // failed kick is only reported, inside pop.
  ASSERT_EQ(paid.status, 200) << paid.body;
  const Json j = paid.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["pop"], (Json{{"ok", false},
                            {"reason", "no_printer"},
                            {"detail",
                             "No receipt-printer IP is configured (Settings \u2192 Cash Drawer "
                             "Hardware)."}}));
  EXPECT_EQ(j["session"]["id"], s.id);
  // Recording an event doesn't reveal expected cash to the clerk: the field is null in the
  // returned session.
  EXPECT_EQ(j["session"]["expected_amount"], nullptr);
  auto audit = audits("drawer.pay_out").at(0);
  EXPECT_EQ(audit.detail, "pay_out $1000.00 \u2014 lunch");
  EXPECT_EQ(audit.entity_id, s.id);
  // The double nearest to 2.675 lies slightly below it, so rounding the binary value would give
  // 2.67. Getting 2.68 shows that the amount is rounded as the decimal that was written.
  EXPECT_EQ(event_post(event_body("cash_drop", 2.675)).status, 200);
  EXPECT_EQ(audits("drawer.cash_drop").at(0).detail, "cash_drop $2.68");  // as stored
  // The row must hold the same rounded figure as the audit text, or the trail and the till would
  // disagree by a cent.
  EXPECT_EQ(count("SELECT count(*) FROM drawer_events WHERE event_type = 'cash_drop' "
                  "AND amount = 2.68"),
            1);

  // A device bound to a register without an open session.
  auto other = reg("Back");
  auto elsewhere = as_clerk_.post("/api/drawer/events", event_body("pay_in", 5),
                                  {{"X-Register-Id", std::to_string(other.id)}});
  // Front has an open shift, but the header points at Back, so the event is refused instead of
  // being booked on the wrong register.
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.detail(), "No register is open. Open the register first.");
}

TEST_F(DrawerViewsApi, PopReasons) {
  auto s = busy_shift();
  // Matches only the events a pop writes: a no-sale with the reason No Sale and no amount.
  const auto no_sales = [] {
    return count("SELECT count(*) FROM drawer_events WHERE event_type = 'no_sale' "
                 "AND reason = 'No Sale' AND amount IS NULL");
  };
  // Taken as a baseline, so the checks measure only what the pops add to the seeded shift.
  const long long before = no_sales();
  struct Case {
    Json body;
    std::string action;
    std::string label;
    bool records;
  };
  // Leaving the reason out means a no-sale, whereas an explicit null means a manual pop. The match
  // ignores case, but the audit label keeps the spelling that was sent, as No_Sale shows. Only a
  // no-sale writes a drawer event; a manual pop leaves just its audit row.
  const Case cases[] = {
      {Json::object(), "drawer.no_sale", "no_sale", true},
      {{{"reason", "No_Sale"}}, "drawer.no_sale", "No_Sale", true},
      {{{"reason", "manual"}}, "drawer.pop", "manual", false},
      {{{"reason", nullptr}}, "drawer.pop", "manual", false},
      {{{"reason", ""}}, "drawer.pop", "manual", false},
  };
  long long recorded = 0;
  for (const auto& c : cases) {
    auto r = as_clerk_.post("/api/drawer/pop", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["reason"], "no_printer");
    // The flag adds 1 or 0, so the expected count carries over from case to case, and a manual pop
    // must leave it unchanged.
    recorded += c.records;
    EXPECT_EQ(no_sales(), before + recorded) << c.body.dump();
    auto audit = audits(c.action).back();
    EXPECT_EQ(audit.detail,
              "Drawer pop (" + c.label + ") \u2014 no_printer: No receipt-printer IP is "
              "configured (Settings \u2192 Cash Drawer Hardware).");
    EXPECT_EQ(audit.entity_id, s.id);
    EXPECT_EQ(audit.employee_id, clerk_.employee.id);
  }
  // A test pop, in capitals here, is answered like the others but leaves no audit row under either
  // action.
  const std::size_t audited = audits("drawer.pop").size() + audits("drawer.no_sale").size();
  auto test = as_clerk_.post("/api/drawer/pop", {{"reason", "TEST"}});
  EXPECT_EQ(test.json()["reason"], "no_printer");
  EXPECT_EQ(audits("drawer.pop").size() + audits("drawer.no_sale").size(), audited);

  // No register open: no event, but still a no-sale in the trail.
  drawer_repo_close(s.id, "0");
  as_clerk_.post("/api/drawer/pop", Json::object());
  EXPECT_EQ(no_sales(), before + recorded);
  // Without an open session there is nothing for the audit row to point at, so its entity id is
  // empty.
  EXPECT_FALSE(audits("drawer.no_sale").back().entity_id);

  // A request can't aim the kick at an address of its own choosing...
  auto aimed =
      as_clerk_.post("/api/drawer/pop", {{"reason", "test"}, {"ip", "127.0.0.1"}, {"port", 1}});
  EXPECT_EQ(aimed.status, 400);
  EXPECT_THAT(aimed.detail(), ::testing::HasSubstr("isn't configured"));
  // ...only at a printer an admin configured, on its configured port (an
  // unreachable one still answers 200).
  testing::committed(db::Register{.name = "Back", .printer_ip = "127.0.0.1", .printer_port = 1});
  auto unreachable =
      as_clerk_.post("/api/drawer/pop", {{"reason", "test"}, {"ip", "127.0.0.1"}, {"port", 9}});
  EXPECT_EQ(unreachable.status, 200);
  EXPECT_EQ(unreachable.json()["ok"], false);
  EXPECT_EQ(unreachable.json()["reason"], "unreachable");
  // The request asked for port 9, but the message names the configured port 1. The trailing space
  // keeps a longer port that begins with 1 from matching.
  EXPECT_THAT(unreachable.json()["detail"].get<std::string>(),
              ::testing::HasSubstr("127.0.0.1:1 "));
}

// The connections a listening printer port has waiting, taken off it.
int connections_waiting(const testing::TakenPort& printer) {
  int n = 0;
  for (;;) {
    // Relies on the listening socket being non-blocking, which the caller sets up; otherwise the
    // loop would hang once the queue is empty. The flag passed here applies only to the accepted
    // connection. Taking connections off the queue means the next count starts from zero.
    int conn = ::accept4(printer.fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (conn < 0) return n;
    ::close(conn);
    ++n;
  }
}

// A drawer opens only when it was asked to: an address sent empty or blank
// names no printer, so nothing is sent, and neither the register's nor the
// shop's printer stands in for it. An absent or null address means the
// configured printer.
TEST_F(DrawerViewsApi, AnEmptyPrinterAddressKicksNothing) {
  // Nobody accepts on this port while a request runs. The system completes the connection by
  // itself and queues it, so a kick can succeed and be counted afterwards.
  testing::TakenPort printer(16);
  ::fcntl(printer.fd, F_SETFL, O_NONBLOCK);
  // The shop's printer and the till's both point at the listening port, so a fallback to either
  // one would show up as a connection.
  setting("printer_ip", "127.0.0.1");
  setting("printer_port", std::to_string(printer.port));
  const auto till = reg("Till", true, "127.0.0.1", printer.port);
  const testing::HeaderList at_till = {{"X-Register-Id", std::to_string(till.id)}};
  struct Case {
    Json body;
    std::string reason;
    int sent;
  };
  const Case cases[] = {
      {{{"reason", "test"}, {"ip", ""}}, "no_printer", 0},
      {{{"reason", "test"}, {"ip", ""}, {"port", printer.port}}, "no_printer", 0},
      {{{"reason", "test"}, {"ip", "   "}}, "no_printer", 0},
      {{{"ip", ""}}, "no_printer", 0},
      {{{"reason", "test"}, {"ip", nullptr}}, "sent", 1},
      {{{"reason", "test"}}, "sent", 1},
  };
  // Runs each case once bound to the till and once with no register header. The cast gives both
  // entries the same pointer type, which the braced list needs.
  for (const auto* headers : {&at_till, static_cast<const testing::HeaderList*>(nullptr)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body.dump() + (headers ? " at the till" : " with no register"));
      auto r = as_clerk_.post("/api/drawer/pop", c.body, headers ? *headers : testing::HeaderList{});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["reason"], c.reason);
      // The printer key is present only when a kick was sent.
      EXPECT_EQ(r.json().contains("printer"), c.sent == 1);
      if (c.sent) {
        // Tells which configuration was used: the register's own printer at the till, and the
        // shop's when no register is given.
        EXPECT_EQ(r.json()["printer"], headers ? "register:Till" : "shop");
      }
      // Also empties the queue, so a kick from one case can't be counted in the next.
      EXPECT_EQ(connections_waiting(printer), c.sent);
    }
  }
  // The no-sale with no address still records its trail, not a kick.
  EXPECT_EQ(audits("drawer.no_sale").back().detail,
            "Drawer pop (no_sale) \u2014 no_printer: No receipt-printer IP is configured "
            "(Settings \u2192 Cash Drawer Hardware).");
}

// Every drawer answer matches its described schema: the idle and the full
// view (blind and not), registers, a shift from open to close, one forced
// closed, the history, the probe, and movements and pops whose kick reached
// a printer or found none.
TEST_F(DrawerViewsApi, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_clerk_);
  // Has to come before a shift is opened, since this is the idle form of the view.
  check.add("GET", "/api/drawer/active", as_clerk_.get("/api/drawer/active"));
  auto created = as_admin_.post("/api/drawer/registers", {{"name", "Till"},
                                                          {"printer_ip", "10.0.0.9"},
                                                          {"printer_port", 9100},
                                                          {"location", "Front"},
                                                          {"notes", "n"}});
  check.add("POST", "/api/drawer/registers", created);
  const long long till = created.json()["id"];
  check.add("PATCH", "/api/drawer/registers/{register_id}",
            as_admin_.patch("/api/drawer/registers/" + std::to_string(till), {{"active", true}}));
  // Seeded with only a name, so the register list holds a sparse entry beside the fully described
  // one.
  reg("Bare");
  check.add("GET", "/api/drawer/registers", as_clerk_.get("/api/drawer/registers?all=true"));

  auto opened = as_clerk_.post("/api/drawer/open", {{"employee_id", clerk_.employee.id},
                                                    {"pin", clerk_.pin},
                                                    {"opening_amount", 50},
                                                    {"register_id", till}});
  check.add("POST", "/api/drawer/open", opened);
  const long long shift = opened.json()["session"]["id"];
  tx(shift, TransactionType::sale, "25.00", TenderType::cash, "ring");
  event(shift, DrawerEventType::no_sale);
  // This event and the pop after it run before the shop's printer is configured, so they give the
  // answers in which the kick fails. The same two routes are called again once a printer is
  // listening.
  check.add("POST", "/api/drawer/events", event_post(event_body("pay_in", 5)));
  check.add("POST", "/api/drawer/pop", as_clerk_.post("/api/drawer/pop", Json::object()));
  testing::TakenPort printer(16);
  setting("printer_ip", "127.0.0.1");
  setting("printer_port", std::to_string(printer.port));
  auto moved = event_post(event_body("pay_out", 1));
  check.add("POST", "/api/drawer/events", moved);
  auto sent = as_clerk_.post("/api/drawer/pop", Json::object());
  check.add("POST", "/api/drawer/pop", sent);
  // No register header was sent, so the shop's printer is used although Till has an address of its
  // own.
  EXPECT_EQ(moved.json()["pop"]["printer"], "shop");
  EXPECT_EQ(sent.json()["printer"], "shop");
  // The clerk gets the blind form of the view and the admin the full one, so both shapes are
  // checked.
  for (const TestClient* c : {&as_clerk_, &as_admin_})
    check.add("GET", "/api/drawer/active", c->get("/api/drawer/active"));
  check.add("GET", "/api/drawer/can-cover", as_clerk_.get("/api/drawer/can-cover?amount=10"));
  // The till should hold 50 + 25 + 5 - 1 = 79, so a count of 80 makes the closed shift carry a
  // variance of 1.
  check.add("POST", "/api/drawer/{session_id}/close",
            as_clerk_.post("/api/drawer/" + std::to_string(shift) + "/close",
                           {{"employee_id", clerk_.employee.id},
                            {"pin", clerk_.pin},
                            {"closing_amount", 80}}));
  check.add("GET", "/api/drawer/sessions/{session_id}",
            as_manager_.get("/api/drawer/sessions/" + std::to_string(shift)));
  // The first shift is already closed, so forcing a close needs another open session. This one has
  // no register, which also puts a null register into the history that follows.
  const auto other = open_session(std::nullopt, clerk_.employee.id, "10.00");
  check.add("POST", "/api/drawer/sessions/{session_id}/force-close",
            as_manager_.post("/api/drawer/sessions/" + std::to_string(other.id) + "/force-close",
                             Json::object()));
  check.add("GET", "/api/drawer/sessions", as_manager_.get("/api/drawer/sessions"));
  check.expect_all_match();
}

// The open shift's view, written as its events and tickets are read,
// answers what it did built whole, byte for byte (as this build's
// predecessor answered): hidden from a clerk under blind close, whole for
// the admin, and after the shift is closed.
TEST_F(DrawerViewsApi, TheActiveViewAnswersWhatItsWholeDocumentDid) {
  front_ = reg("Front");
  const auto s = open_session(front_.id, clerk_.employee.id, "100.00");
  tx(s.id, TransactionType::sale, "25.00", TenderType::cash, "ring");
  tx(s.id, TransactionType::sale, "40.00", TenderType::card);
  // The quotation marks in the note must come out escaped, which matters for a body that is
  // compared as text.
  tx(s.id, TransactionType::refund, "5.50", TenderType::cash, "a \"quoted\" note");
  tx(s.id, TransactionType::sale, "12.34", TenderType::store_credit);
  {
    db::Session db;
    int minute = 0;
    using Event = std::pair<DrawerEventType, std::optional<std::string>>;
    // Gives the events fixed times of 10:00, 10:01 and 10:02, each with 250 milliseconds.
    // Designated initializers are evaluated in order, so the reason reads minute before the
    // creation time raises it, and only the third event, the pay-in, gets the reason with an
    // accented letter.
    for (const auto& [type, amount] : {Event{DrawerEventType::pay_out, "3.00"}, Event{DrawerEventType::no_sale, std::nullopt},
                                       Event{DrawerEventType::pay_in, "20.00"}})
      db::insert(db, db::DrawerEvent{.session_id = s.id,
                                     .event_type = type,
                                     .amount = amount ? std::optional(Decimal(*amount)) : std::nullopt,
                                     .reason = minute == 2 ? std::optional<std::string>("Change \u00e9") : std::nullopt,
                                     .created_at = at("2025-03-14T10:00:00") + std::chrono::minutes(minute++) +
                                                   std::chrono::milliseconds(250)});
    // Replaces the opening time with a fixed one, since a byte-for-byte comparison can't tolerate
    // the current time.
    db.exec("UPDATE cash_drawer_sessions SET opened_at = '2025-03-14 08:00:00' WHERE id = $1", s.id);
    // Adding the id in minutes gives each transaction its own time, 09:01 for id 1, so the order
    // is settled and repeatable.
    db.exec("UPDATE transactions SET created_at = '2025-03-14 09:00:00'::timestamp + id * interval '1 minute'");
    db.commit();
  }
  // The clerk's id is filled in for CLERK when the answers are loaded, so that id needn't match
  // the recorded one.
  const auto answers =
      testing::golden_answers("drawer/fixtures/active.txt", {{"CLERK", std::to_string(clerk_.employee.id)}});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(s.id, 1);  // the ids the answers were recorded with
  ASSERT_EQ(front_.id, 1);
  // The first recorded answer belongs to the clerk and the second to the admin, so their order in
  // the fixture matters.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto r = (i == 0 ? as_clerk_ : as_admin_).get(answers[i].target);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares the raw text and not parsed JSON, so key order, number format and escaping must
    // match too.
    EXPECT_EQ(r.body, answers[i].body) << (i == 0 ? "the clerk's" : "the admin's");
  }
}

}  // namespace
}  // namespace corvance
