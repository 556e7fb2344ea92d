/*
 * Handles the LEADS endpoints: previewing a day, writing its CSV report, listing and downloading
 * past reports, and sending transactions, no-transaction days and Do-Not-Buy queries to
 * LeadsOnline. Handlers parse the request through Input and a request model, work through the
 * exporter, the ledger repository or the service client, and answer through one of the answer
 * models. What counts as unreported follows from the ids in the report ledger, so the pool, its
 * count and the submission start by reading that set. Several handlers close or scope their
 * database session before an audit line or a service call, so that one request doesn't hold a
 * connection while it needs another or waits on the network. Submissions also run one at a time
 * under submit_mutex.
 */
#include "api/routers/leads.h"

#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/heavy_answers.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/request_budget.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/unicode.h"
#include "db/repository/leads_repo.h"
#include "db/row_pages.h"
#include "integrations/leads/api_submit.h"
#include "integrations/leads/exporter.h"
#include "integrations/leads/soap_client.h"

namespace corvance::api::routers::leads {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCustomerById = "SELECT * FROM customers WHERE id = $1";

// One submission at a time: the next one chooses its transactions only once
// the ledger holds what the previous one sent, so nothing goes out twice.
std::mutex submit_mutex;

// ---- request models

// Each of these may leave its whole body out.
struct SubmitRequest {
  static constexpr std::string_view model_name = "SubmitRequest";
  // Absent and empty mean the same to api_submit_transactions: send the whole unreported pool.
  // Only a list with at least one id narrows the submission.
  std::optional<std::vector<long long>> transaction_ids{};
  static constexpr auto fields() {
    return std::tuple{field("transaction_ids", &SubmitRequest::transaction_ids)};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static SubmitRequest parse(Input& in) { return parse_model<SubmitRequest>(in); }
};

struct NoTransactionDay {
  static constexpr std::string_view model_name = "NoTransactionDay";
  // When left out or empty, _parse_date turns it into the shop's current day, so a request without
  // a body declares today.
  std::optional<std::string> date{};
  static constexpr auto fields() {
    return std::tuple{field("date", &NoTransactionDay::date, {.description = "YYYY-MM-DD"})};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static NoTransactionDay parse(Input& in) { return parse_model<NoTransactionDay>(in); }
};

struct SubmittedConfirm {
  static constexpr std::string_view model_name = "SubmittedConfirm";
  // Passed to the ledger as it came, so an absent note reaches leads_repo::mark_submitted as
  // nullopt and not as empty text.
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    return std::tuple{field("notes", &SubmittedConfirm::notes)};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static SubmittedConfirm parse(Input& in) { return parse_model<SubmittedConfirm>(in); }
};

// Unlike the request models above, this one sets no optional-body rule and marks its field
// required, so the 0 default is a placeholder and not an id to look up.
struct DoNotBuyCheck {
  static constexpr std::string_view model_name = "DoNotBuyCheck";
  long long customer_id = 0;
  static constexpr auto fields() {
    using M = DoNotBuyCheck;
    return std::tuple{field("customer_id", &M::customer_id, required)};
  }
  static DoNotBuyCheck parse(Input& in) { return parse_model<DoNotBuyCheck>(in); }
};

// ---- answers

std::optional<std::string> iso(const std::optional<Timestamp>& t) {
  return t ? std::optional(to_iso(*t)) : std::nullopt;
}

// A pawn or buy as the pool and the preview list it.
struct LeadsTransaction {
  static constexpr std::string_view model_name = "LeadsTransaction";
  long long id = 0;
  // Both stay empty when the transaction has no created_at; neither is made up from another
  // column.
  std::string date{}, time{};  // the shop's local day and time
  db::TransactionType type{};
  std::optional<std::string> ticket_id{};
  std::string customer{}, item{};
  std::optional<std::string> serial_number{};
  // Filled through quantize_money, so the list shows a money amount and not the raw stored
  // precision.
  Decimal amount{};
  static constexpr auto fields() {
    using M = LeadsTransaction;
    return std::tuple{field("id", &M::id), field("date", &M::date), field("time", &M::time),
                      field("type", &M::type), field("ticket_id", &M::ticket_id),
                      field("customer", &M::customer, {.description = "Last, First; #id when not on file"}),
                      field("item", &M::item, {.description = "the description; #id when not on file"}),
                      field("serial_number", &M::serial_number), field("amount", &M::amount)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Its count is taken from the very rows listed, so the two can't disagree. LeadsPool differs:
// there the count comes from a query of its own.
struct LeadsPreview {
  static constexpr std::string_view model_name = "LeadsPreview";
  std::string date{};
  long long count = 0;
  std::vector<LeadsTransaction> transactions{};
  static constexpr auto fields() {
    using M = LeadsPreview;
    return std::tuple{field("date", &M::date), field("count", &M::count),
                      field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Doubles as the head of a streamed answer: unreported() fills in count, leaves transactions empty
// and has the rows written into that field page by page. Renaming the field here means renaming
// the "transactions" key there too.
struct LeadsPool {
  static constexpr std::string_view model_name = "LeadsPool";
  long long count = 0;
  std::vector<LeadsTransaction> transactions{};
  static constexpr auto fields() {
    return std::tuple{field("count", &LeadsPool::count), field("transactions", &LeadsPool::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsCount {
  static constexpr std::string_view model_name = "LeadsCount";
  long long count = 0;
  static constexpr auto fields() { return std::tuple{field("count", &LeadsCount::count)}; }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsGenerated {
  static constexpr std::string_view model_name = "LeadsGenerated";
  long long report_id = 0;
  std::string filename{};
  std::vector<long long> transaction_ids{};
  long long count = 0;
  static constexpr auto fields() {
    using M = LeadsGenerated;
    return std::tuple{field("report_id", &M::report_id), field("filename", &M::filename),
                      field("transaction_ids", &M::transaction_ids, {.description = "in file order"}),
                      field("count", &M::count)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A row of the report ledger.
struct LeadsReport {
  static constexpr std::string_view model_name = "LeadsReport";
  long long id = 0;
  // The stored filename may carry a path; basename is its last component, for display. Both are
  // null for a report sent through the service, which has no file, though an empty stored filename
  // is passed on as it is.
  std::optional<std::string> reported_at{}, filename{}, basename{};
  // Not read from the ledger: _serialize_report derives it from whether the row names a file.
  std::string method{};
  long long transaction_count = 0;
  std::optional<db::LeadsReportStatus> status{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = LeadsReport;
    return std::tuple{field("id", &M::id), field("reported_at", &M::reported_at),
                      field("filename", &M::filename), field("basename", &M::basename),
                      field("method", &M::method, {.description = "csv (a file) or api"}),
                      field("transaction_count", &M::transaction_count), field("status", &M::status),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsConnection {
  static constexpr std::string_view model_name = "LeadsConnection";
  bool configured = false;
  std::string environment{}, store_id{}, username{}, endpoint{};
  static constexpr auto fields() {
    using M = LeadsConnection;
    return std::tuple{field("configured", &M::configured),
                      field("environment", &M::environment, {.description = "sandbox or production"}),
                      field("store_id", &M::store_id), field("username", &M::username),
                      field("endpoint", &M::endpoint)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// One ticket of a submission that was sent: all its members.
struct LeadsTicketSent {
  static constexpr std::string_view model_name = "LeadsTicketSent";
  std::vector<long long> txn_ids{};
  bool ok = false;
  // Null when the service record holds no integer code, which keeps "no code" apart from code 0.
  std::optional<long long> error_code{};
  std::string error{}, ticket_type{}, ticket_number{};
  long long item_count = 0, image_count = 0;
  static constexpr auto fields() {
    using M = LeadsTicketSent;
    return std::tuple{field("txn_ids", &M::txn_ids), field("ok", &M::ok), field("error_code", &M::error_code),
                      field("error", &M::error), field("ticket_type", &M::ticket_type),
                      field("ticket_number", &M::ticket_number), field("item_count", &M::item_count),
                      field("image_count", &M::image_count)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// An id that matched nothing, a group that may not be reported, or a ticket
// that couldn't be built: nothing was sent, so there is no ticket to name.
struct LeadsTicketNotSent {
  static constexpr std::string_view model_name = "LeadsTicketNotSent";
  std::vector<long long> txn_ids{};
  bool ok = false;
  std::string error{};
  static constexpr auto fields() {
    using M = LeadsTicketNotSent;
    return std::tuple{field("txn_ids", &M::txn_ids), field("ok", &M::ok), field("error", &M::error)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsSubmission {
  static constexpr std::string_view model_name = "LeadsSubmission";
  // submission_json sets both flags from the record, where a missing "configured" reads as false;
  // the true default here applies only to an object built without naming the field.
  bool ok = false, configured = true;
  long long submitted = 0, failed = 0;
  // Sent and unsent tickets share one list in the order the integration reported them. A reader
  // tells them apart by the ticket fields, which only LeadsTicketSent has.
  std::vector<std::variant<LeadsTicketSent, LeadsTicketNotSent>> results{};
  std::optional<long long> report_id{};
  std::string environment{};
  static constexpr auto fields() {
    using M = LeadsSubmission;
    return std::tuple{field("ok", &M::ok), field("configured", &M::configured),
                      field("submitted", &M::submitted), field("failed", &M::failed),
                      field("results", &M::results), field("report_id", &M::report_id),
                      field("environment", &M::environment)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct NoTransactionDayDeclared {
  static constexpr std::string_view model_name = "NoTransactionDayDeclared";
  bool ok = true;
  std::string date{}, environment{};
  static constexpr auto fields() {
    using M = NoTransactionDayDeclared;
    return std::tuple{field("ok", &M::ok), field("date", &M::date), field("environment", &M::environment)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The Do-Not-Buy reply when the service answered the query.
struct DoNotBuyChecked {
  static constexpr std::string_view model_name = "DoNotBuyChecked";
  // unchecked() relies on checked starting as false and matches as empty: it sets only configured
  // and the reason.
  bool configured = false, checked = false;
  std::vector<Json> matches{};
  static constexpr auto fields() {
    using M = DoNotBuyChecked;
    return std::tuple{field("configured", &M::configured), field("checked", &M::checked),
                      field("matches", &M::matches, {.description = "the service's records, field by field"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// ... and when no check was made, with the reason.
struct DoNotBuyUnchecked : DoNotBuyChecked {
  static constexpr std::string_view model_name = "DoNotBuyUnchecked";
  std::string reason{};
  static constexpr auto fields() {
    // The inherited fields come first and reason is added at the end, so a field added to
    // DoNotBuyChecked shows up in both replies.
    return std::tuple_cat(DoNotBuyChecked::fields(),
                          std::tuple{field("reason", &DoNotBuyUnchecked::reason, {.description = "why no check was made"})});
  }
  static constexpr ModelRules rules{.answer = true};
};

// The login check's result, as the service client reports it: not
// configured (nothing sent), answered with error code 0, or refused or
// failed (with the error).
struct LeadsLoginSkipped {
  // The three login models only describe the answer to router(). api_test returns the client's own
  // JSON, so a change here alters the declared shape and not what is sent.
  static constexpr std::string_view model_name = "LeadsLoginSkipped";
  bool ok = false, skipped = true;
  std::string error{}, raw{};
  static constexpr auto fields() {
    using M = LeadsLoginSkipped;
    return std::tuple{field("ok", &M::ok), field("skipped", &M::skipped), field("error", &M::error),
                      field("raw", &M::raw)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsLoginAnswered {
  static constexpr std::string_view model_name = "LeadsLoginAnswered";
  bool ok = false;
  std::optional<long long> error_code{};
  std::string error_response{}, raw{};
  static constexpr auto fields() {
    using M = LeadsLoginAnswered;
    return std::tuple{field("ok", &M::ok), field("error_code", &M::error_code),
                      field("error_response", &M::error_response), field("raw", &M::raw)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsLoginFailed : LeadsLoginAnswered {
  static constexpr std::string_view model_name = "LeadsLoginFailed";
  std::string error{};
  static constexpr auto fields() {
    // Declares what LeadsLoginAnswered does plus error, so the two shapes differ in that one
    // field.
    return std::tuple_cat(LeadsLoginAnswered::fields(), std::tuple{field("error", &LeadsLoginFailed::error)});
  }
  static constexpr ModelRules rules{.answer = true};
};

// Transaction records of a list, with one look-up per table.
std::vector<LeadsTransaction> serialize_txns(const std::vector<db::Transaction>& txns, db::Session& s) {
  // Gathers the customers and items of the whole list at once, so a list of 200 transactions
  // doesn't cost 400 look-ups.
  const auto [customers, items] = exporter::parties_of(txns, s);
  std::vector<LeadsTransaction> out;
  for (const auto& t : txns) {
    const auto c = customers.find(t.customer_id);
    const auto i = items.find(t.item_id);
    // A transaction without created_at gets a pair of empty strings, so it is still listed.
    const auto [date, time] =
        t.created_at ? exporter::date_and_time(*t.created_at) : std::pair<std::string, std::string>{};
    // A party that wasn't found is shown by its id: customer 17 becomes "#17", and a missing item
    // likewise, with no serial number. The pool in unreported() builds its rows by the same rules
    // from its own maps, so a change to one belongs in the other as well.
    out.push_back({.id = t.id,
                   .date = date,
                   .time = time,
                   .type = t.type,
                   .ticket_id = t.ticket_id,
                   .customer = c != customers.end() ? c->second.last_name + ", " + c->second.first_name
                                                    : "#" + std::to_string(t.customer_id),
                   .item = i != items.end() ? i->second.description : "#" + std::to_string(t.item_id),
                   .serial_number = i != items.end() ? i->second.serial_number : std::nullopt,
                   .amount = quantize_money(t.amount)});
  }
  return out;
}

// The submission's record, as the service integration reports it.
Json submission_json(const Json& r) {
  // value() falls back only when a key is absent and throws on a null or a wrong type. The two
  // helpers take null, absent and mistyped alike as nullopt, which suits keys such as report_id
  // that may be null.
  auto opt_int = [](const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? std::optional(it->get<long long>()) : std::nullopt;
  };
  auto opt_str = [](const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  LeadsSubmission out{.ok = r.value("ok", false),
                      .configured = r.value("configured", false),
                      .submitted = r.value("submitted", 0LL),
                      .failed = r.value("failed", 0LL),
                      .report_id = opt_int(r, "report_id"),
                      .environment = r.value("environment", std::string())};
  for (const auto& t : r.value("results", Json::array())) {
    auto txn_ids = t.value("txn_ids", std::vector<long long>{});
    // The presence of the key decides the shape, not its value: a ticket with a null ticket_type
    // still counts as sent and gets an empty string.
    if (!t.contains("ticket_type")) {
      out.results.push_back(LeadsTicketNotSent{
          .txn_ids = std::move(txn_ids), .ok = t.value("ok", false), .error = t.value("error", std::string())});
      continue;
    }
    out.results.push_back(LeadsTicketSent{.txn_ids = std::move(txn_ids),
                                          .ok = t.value("ok", false),
                                          .error_code = opt_int(t, "error_code"),
                                          .error = t.value("error", std::string()),
                                          .ticket_type = opt_str(t, "ticket_type").value_or(""),
                                          .ticket_number = opt_str(t, "ticket_number").value_or(""),
                                          .item_count = opt_int(t, "item_count").value_or(0),
                                          .image_count = opt_int(t, "image_count").value_or(0)});
  }
  return to_json(out);
}

// ---- pool, preview and CSV

Response preview(Request& req) {
  Input in(req);
  auto date = in.query<std::string>("date");
  // Comes after the last input is read and before any work is done with it; the other handlers
  // that use Input keep the same order.
  in.finish();
  const Date day = _parse_date(date);
  db::Session s;
  // The session stays open past this read because serialize_txns looks up customers and items
  // through it.
  auto rows = exporter::get_transactions_for_date(day, &s);
  return json_response(to_json(LeadsPreview{.date = to_iso(day),
                                            .count = static_cast<long long>(rows.size()),
                                            .transactions = serialize_txns(rows, s)}));
}

Response generate(Request& req) {
  // The role is checked before the query is parsed, so a caller without the rights gets no further
  // than this line.
  const db::Employee employee = auth::require_manager(req);
  Input in(req);
  auto date = in.query<std::string>("date");
  in.finish();
  const Date day = _parse_date(date);
  db::Session s;
  // Checked ahead of generate_and_record, so a day with nothing to report leaves neither a file
  // nor a ledger row from this request.
  if (exporter::get_transactions_for_date(day, &s).empty())
    throw DomainError("No reportable transactions on " + to_iso(day) + ".");
  const exporter::Generated g = exporter::generate_and_record(day, &s);
  // Recorded: the connection goes back before the audit line takes one.
  s.close();
  auth::record_audit(req, "leads.report.generate", employee.id, "leads_report", g.report_id,
                     "Generated LEADS CSV report #" + std::to_string(g.report_id) + " for " +
                         to_iso(day) + " (" + std::to_string(g.count) + " transaction(s))");
  return json_response(to_json(LeadsGenerated{
      .report_id = g.report_id, .filename = g.filename, .transaction_ids = g.transaction_ids, .count = g.count}));
}

// The one view the pool's count and its rows are read in.
constexpr std::string_view kOneView = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";
// Only the columns a pool row shows are read, and the ids travel as one array parameter. An id
// with no row is simply absent from the result, which is what leads to the "#id" form.
constexpr std::string_view kNamesById = "SELECT id, last_name, first_name FROM customers WHERE id = ANY($1::bigint[])";
constexpr std::string_view kItemsById =
    "SELECT id, description, serial_number FROM items WHERE id = ANY($1::bigint[])";

// The pool written as its rows are read, a page at a time with the names
// and items of the page's rows, in one view with its count: what is held
// is a page, the columns looked up for it, one row's JSON and the text.
Response unreported(Request& req) {
  // One session serves the ledger, the count and every page; a second one would not share the view
  // set on the next line.
  db::Session s;
  // Must come before the first read: PostgreSQL refuses to change the isolation level once a
  // transaction has run a query. Without the shared view, a pawn added between the count and the
  // last page would make the answer contradict its own count.
  s.defer(kOneView, {});
  const std::set<long long> reported = leads_repo::get_reported_transaction_ids(&s);
  ListAnswer out(req);
  // The ledger's ids as a set, and as the statements' parameter.
  out.hold(reported.size() * (sizeof(long long) * 4 + 24));
  // Needed up front, because count is part of the object's head while the rows are still to be
  // read.
  const long long count = exporter::count_unreported(s, reported);
  const db::PageHold hold = out.page_hold();
  out.object(to_json(LeadsPool{.count = count, .transactions = {}}), {{"transactions", [&] {
    exporter::each_unreported_page(s, reported, hold, [&](const db::Result& page) {
      const auto txns = db::read_rows<db::Transaction>(page);
      // Sets, so a customer with ten pawns on the page is asked for once.
      std::set<long long> customer_ids, item_ids;
      for (const auto& t : txns) {
        customer_ids.insert(t.customer_id);
        item_ids.insert(t.item_id);
      }
      // Starts with the page itself; the two look-ups below add their rows and bytes, and the
      // total is charged in one go.
      db::PageCost cost{.rows = page.size(), .bytes = 0};
      for (std::size_t i = 0; i < page.size(); ++i) cost.bytes += db::row_bytes(page, i);
      // Adds to cost by reference, so both calls have to come before hold(cost). An empty id set
      // runs no statement and costs nothing.
      auto looked_up = [&](std::string_view sql, const std::set<long long>& ids) {
        db::Result found = ids.empty() ? db::Result{} : s.exec(sql, db::id_array(ids));
        cost.rows += found.size();
        for (std::size_t i = 0; i < found.size(); ++i) cost.bytes += db::row_bytes(found, i);
        return found;
      };
      const db::Result names = looked_up(kNamesById, customer_ids);
      const db::Result items = looked_up(kItemsById, item_ids);
      // Charged before the maps and the JSON are built from these rows, and once for each page
      // with the sum of all three results.
      hold(cost);
      // A null name column reads as empty text, so a customer without a first name still shows the
      // last name and the comma. The "#id" form is kept for customers with no row at all.
      std::map<long long, std::string> name_of;
      for (db::Row r : names)
        name_of.emplace(r["id"].int64(),
                        r["last_name"].opt_str().value_or("") + ", " + r["first_name"].opt_str().value_or(""));
      std::map<long long, std::pair<std::string, std::optional<std::string>>> item_of;
      for (db::Row r : items)
        item_of.emplace(r["id"].int64(),
                        std::pair{r["description"].opt_str().value_or(""), r["serial_number"].opt_str()});
      for (const auto& t : txns) {
        const auto c = name_of.find(t.customer_id);
        const auto i = item_of.find(t.item_id);
        const auto [date, time] =
            t.created_at ? exporter::date_and_time(*t.created_at) : std::pair<std::string, std::string>{};
        // Each row is turned to JSON and handed over by itself, so the page's records never stand
        // in memory together as JSON.
        out.value(to_json(LeadsTransaction{
            .id = t.id,
            .date = date,
            .time = time,
            .type = t.type,
            .ticket_id = t.ticket_id,
            .customer = c != name_of.end() ? c->second : "#" + std::to_string(t.customer_id),
            .item = i != item_of.end() ? i->second.first : "#" + std::to_string(t.item_id),
            .serial_number = i != item_of.end() ? i->second.second : std::nullopt,
            .amount = quantize_money(t.amount)}));
      }
    });
  }}});
  return out.finish();
}

// Counted by the database: no row is read.
Response unreported_count(Request& req) {
  db::Session s;
  const std::set<long long> reported = leads_repo::get_reported_transaction_ids(&s);
  // The same 56 bytes an id as in unreported(), charged straight to the request because there is
  // no ListAnswer here to hold it.
  hold_more(req, reported.size() * (sizeof(long long) * 4 + 24));
  return json_response(to_json(LeadsCount{.count = exporter::count_unreported(s, reported)}));
}

// ---- the ledger

Response list_reports(Request&) {
  // Starts as an array so that an empty ledger answers [] and not null.
  Json out = Json::array();
  for (const auto& r : leads_repo::list_reports()) out.push_back(_serialize_report(r));
  return json_response(out);
}

Response download(Request& req) {
  Input in(req);
  const long long report_id = in.path_int("report_id");
  in.finish();
  auto report = leads_repo::get_report(report_id);
  // An unknown report id and a missing file both answer 404; the message is what tells them apart.
  if (!report) throw NotFound("Report not found");
  // Only files of the export folder are served, whatever a row names.
  auto file = exporter::file_in_output_dir(report->filename.value_or(""));
  std::shared_ptr<const FileBody> body;
  // body stays null when file_in_output_dir returns nothing, so a name outside the export folder
  // and an open that yields null end in the same 404 below.
  if (file) body = FileBody::open(fs::path(*file).string());
  if (!body) throw NotFound("Report file is missing on disk");
  Response r = Response::send_file(std::move(body), "text/csv; charset=utf-8");
  // Taken only once the file is open, so a 404 uses up none of the employee's share. It is stored
  // in the response, and so lasts as long as the response does.
  r.hold = heavy_answers::take_sending(heavy_answers::Holder::employee(auth::get_current_employee(req).id));
  // Offers the bare name only: a stored path such as exports/day.csv is saved as day.csv, and the
  // server's folders stay out of the header.
  r.headers.set("Content-Disposition",
                content_disposition("attachment", fs::path(*report->filename).filename().string()));
  return r;
}

Response mark_submitted(Request& req) {
  const db::Employee employee = auth::require_manager(req);
  Input in(req);
  const long long report_id = in.path_int("report_id");
  const SubmittedConfirm data = SubmittedConfirm::parse(in);
  in.finish();
  // An empty result means there is no such report: the request ends in a 404 and no audit line is
  // written.
  auto report = leads_repo::mark_submitted(report_id, data.notes);
  if (!report) throw NotFound("Report not found");
  auth::record_audit(req, "leads.report.submitted", employee.id, "leads_report", report->id,
                     "Marked LEADS report #" + std::to_string(report->id) + " submitted (" +
                         std::to_string(leads_repo::stored_id_count(report->transaction_ids)) +
                         " transaction(s))");
  return json_response(_serialize_report(*report));
}

// ---- the LeadsOnline service

Response api_status(Request&) {
  const auto creds = soap_client::resolve_creds();
  // The account fields are returned whatever configured says, so a half-filled setup can be seen
  // as it stands.
  return json_response(to_json(LeadsConnection{.configured = soap_client::is_configured(creds),
                                               .environment = creds.environment,
                                               .store_id = creds.store_id,
                                               .username = creds.username,
                                               .endpoint = creds.endpoint}));
}

Response api_test(Request& req) {
  // Asks for an admin, where generating a report or marking one submitted asks for a manager.
  const db::Employee employee = auth::require_admin(req);
  Json r = soap_client::check_login();
  const std::string error = soap_client::result_text(r, "error");
  // Written for a failed login as well as a good one. A good one without error text reads "Tested
  // LeadsOnline API login: ok (errorCode 0)".
  auth::record_audit(req, "leads.api.test", employee.id, "settings", std::nullopt,
                     std::string("Tested LeadsOnline API login: ") +
                         (r.value("ok", false) ? "ok" : "failed") + " (" +
                         (error.empty() ? "errorCode 0" : error) + ")");
  return json_response(r);
}

Response api_submit_transactions(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const SubmitRequest data = SubmitRequest::parse(in);
  in.finish();

  // Taken after the body is parsed, so a malformed request never waits, and held until the handler
  // returns. It has to cover both the choice of ids and their recording: were it released in
  // between, a second request could pick the same pool.
  std::lock_guard lock(submit_mutex);
  db::Session s;
  std::vector<long long> ids;
  // Named ids go on as given; the ledger is consulted only when none are named.
  if (data.transaction_ids && !data.transaction_ids->empty()) {
    ids = *data.transaction_ids;
  } else {
    // Their ids alone: the tickets are read as they are sent.
    const std::set<long long> reported = leads_repo::get_reported_transaction_ids(&s);
    hold_more(req, reported.size() * (sizeof(long long) * 4 + 24));
    ids = exporter::unreported_ids(s, reported, [&req](std::uint64_t bytes) { hold_more(req, bytes); });
  }
  // Only an empty pool gets here, since an empty list in the request has already been replaced by
  // the pool.
  if (ids.empty()) throw DomainError("No transactions to submit.");
  // The list is read: the credentials' look-up takes a connection of its own.
  s.close();

  // The session is handed over after close(), which returns its connection but leaves the object
  // usable. The callback charges what the submission holds to this request's budget.
  Json result = api_submit::submit_and_record(ids, s, std::nullopt, 60,
                                              [&req](std::uint64_t bytes) { hold_more(req, bytes); });
  // An unconfigured service becomes an error here, ahead of the audit line, so the audit trail
  // shows only submissions that were attempted.
  if (!result.value("configured", false))
    throw DomainError(soap_client::result_text(result, "error"));
  s.close();  // recorded; the audit line takes a connection of its own
  // A null report_id is audited without an id. The text counts in two units: submitted 5 and
  // failed 1 reads as 5 transactions reported and 1 ticket failed, and a ticket can hold several
  // transactions.
  auth::record_audit(req, "leads.api.submit", employee.id, "leads_report",
                     result["report_id"].is_null() ? std::nullopt
                                                   : std::optional(result["report_id"].get<long long>()),
                     "Reported " + result["submitted"].dump() + " transaction(s) to LeadsOnline (" +
                         soap_client::result_text(result, "environment") + "); " + result["failed"].dump() +
                         " ticket(s) failed.");
  return json_response(submission_json(result));
}

Response no_transaction_day(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const NoTransactionDay data = NoTransactionDay::parse(in);
  in.finish();
  const Date day = _parse_date(data.date);

  // Counted in a block of its own so that the session ends before the credentials are resolved and
  // the service is called.
  long long pending = 0;
  {
    db::Session s;
    const std::set<long long> reported = leads_repo::get_reported_transaction_ids(&s);
    hold_more(req, reported.size() * (sizeof(long long) * 4 + 24));
    // Passing the day limits the count to it: unreported transactions of other days don't stop the
    // declaration.
    pending = exporter::count_unreported(s, reported, day);
  }
  if (pending > 0)
    throw DomainError(std::to_string(pending) + " transaction(s) from " + to_iso(day) +
                      " have not been reported yet. Submit them instead \xE2\x80\x94 a "
                      "no-transaction day would be wrong.");

  // Resolved once and used for the check, the call, the audit line and the answer, so the
  // environment named is the one the declaration went to.
  const auto creds = soap_client::resolve_creds();
  if (!soap_client::is_configured(creds))
    throw DomainError("LeadsOnline is not connected (Settings \xE2\x86\x92 Integrations).");

  Json r = soap_client::set_no_transaction_day(soap_client::mm_dd_yyyy(day), creds);
  const bool ok = r.value("ok", false);
  const std::string error = soap_client::result_text(r, "error");
  // Audited before the outcome is looked at: a refused declaration too.
  auth::record_audit(req, "leads.api.no_transaction_day", employee.id, "leads_report", std::nullopt,
                     "Declared " + to_iso(day) + " a no-transaction day (" + creds.environment +
                         "): " + (ok ? "ok" : error));
  // Answers 502 because the refusal came from the service and not from this request's input; the
  // service's own text is used when there is any.
  if (!ok) throw HttpError(502, error.empty() ? "LeadsOnline rejected the request." : error);
  return json_response(
      to_json(NoTransactionDayDeclared{.ok = true, .date = to_iso(day), .environment = creds.environment}));
}

Response do_not_buy_check(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const DoNotBuyCheck data = DoNotBuyCheck::parse(in);
  in.finish();

  const auto creds = soap_client::resolve_creds();
  // Builds the replies where no check took place. They are ordinary answers and not errors, so a
  // client must look at checked: an empty matches list alone doesn't mean the customer was
  // cleared.
  auto unchecked = [](bool configured, const std::string& reason) {
    DoNotBuyUnchecked out;
    out.configured = configured;
    out.reason = reason;
    return json_response(to_json(out));
  };
  // Comes before the customer is read, so without a connection even an unknown id gets this reply
  // and not a 404.
  if (!soap_client::is_configured(creds)) return unchecked(false, "LeadsOnline is not connected.");

  std::string name, dob, id_number;
  long long customer_id = 0;
  {
    // The block ends the session once the customer's values are copied out, so no connection is
    // held while the service answers.
    db::Session s;
    auto r = s.exec(kCustomerById, data.customer_id);
    if (r.empty()) throw NotFound("Customer not found");
    const auto c = db::read_row<db::Customer>(r[0]);
    customer_id = c.id;
    // Joining two empty names leaves a single space; stripping it makes name.empty() below tell
    // the truth. With only a last name it also removes the leading space.
    name = unicode::strip(c.first_name + " " + c.last_name);
    // Takes the UTC day: a birthday stored as midnight UTC would slip to the day before if read in
    // a time zone west of it.
    if (c.date_of_birth) dob = soap_client::mm_dd_yyyy(utc_date(*c.date_of_birth));
    id_number = c.id_number.value_or("");
  }
  // An ID number is enough by itself. Without one, both name and date of birth are needed: a name
  // alone stops here, and nothing is sent.
  if (id_number.empty() && (name.empty() || dob.empty()))
    return unchecked(true, "Needs an ID number, or a name plus date of birth, to check.");

  Json r = soap_client::check_do_not_buy2(id_number, name, dob, creds);
  // A failed query is reported as unchecked with configured still true, which keeps "asked but got
  // no answer" apart from "not connected".
  if (!r.value("ok", false)) {
    const std::string error = soap_client::result_text(r, "error");
    return unchecked(true, error.empty() ? "Could not reach LeadsOnline." : error);
  }
  std::vector<Json> matches;
  // A reply with matches missing or not an array counts as no match; otherwise the records are
  // passed on untouched.
  if (r.contains("matches") && r["matches"].is_array())
    for (const auto& m : r["matches"]) matches.push_back(m);
  // Only a hit is audited. An empty result leaves no line.
  if (!matches.empty())
    auth::record_audit(req, "leads.api.do_not_buy_hit", employee.id, "customer", data.customer_id,
                       "Do-Not-Buy list matched #" + std::to_string(customer_id) + " " + name + " (" +
                           std::to_string(matches.size()) + " record(s))");
  return json_response(to_json(DoNotBuyChecked{.configured = true, .checked = true, .matches = std::move(matches)}));
}

}  // namespace

// Shared by the preview, the CSV report and the no-transaction day, so all three agree on what a
// missing date means.
Date _parse_date(const std::optional<std::string>& date_str) {
  // Absent and empty both give the shop's local day, which near midnight can differ from the UTC
  // day.
  if (!date_str || date_str->empty()) return local_today();
  auto d = parse_date_lax(*date_str);
  if (!d) throw DomainError("Invalid date. Use YYYY-MM-DD.");
  return *d;
}

// Gives the list and the submitted confirmation the same form of a ledger row.
Json _serialize_report(const db::LeadsReport& report) {
  // A null and an empty filename both mean there is no file. basename and method hang on this one
  // flag, so a "csv" report always has a basename and an "api" one never does.
  const bool has_file = report.filename && !report.filename->empty();
  return to_json(LeadsReport{
      .id = report.id,
      .reported_at = iso(report.reported_at),
      .filename = report.filename,
      .basename = has_file ? std::optional(fs::path(*report.filename).filename().string()) : std::nullopt,
      .method = has_file ? "csv" : "api",
      .transaction_count = static_cast<long long>(leads_repo::stored_id_count(report.transaction_ids)),
      .status = report.status,
      .notes = report.notes});
}

// Binds each path to its handler along with the body and answer models that document it. The
// models are declared here apart from the handlers, so a handler that starts returning another
// type needs its entry changed too.
Router router() {
  ParamDoc date = param<std::string>("date", false);
  date.description = "YYYY-MM-DD; today (the shop's local date) when not sent";
  // Shared by preview and generate, which both read their day from the query string and not from a
  // body.
  const std::vector<ParamDoc> day = {date};
  Router r;
  r.get("/preview", preview, {.query = day, .answer = answer<LeadsPreview>()},
        "Preview the LEADS report of a day", {400});
  r.post("/generate", generate, {.query = day, .answer = answer<LeadsGenerated>()},
         "Generate the LEADS report file of a day", {403});
  // Declared as a list because list_reports answers a bare array, unlike the pool and the preview,
  // which wrap their rows in an object with a count.
  r.get("", list_reports, {.answer = answer_list<LeadsReport>()}, "List the LEADS reports made");
  r.get("/unreported/count", unreported_count, {.answer = answer<LeadsCount>()},
        "Count transactions not yet reported");
  // The :int in the path limits it to numeric ids, so words such as unreported or connection
  // aren't taken for a report.
  r.get("/{report_id:int}/download", download,
        {.answer = file_answer("text/csv"), .description = heavy_answers::described_sending()},
        "Download a LEADS report file");
  r.post("/{report_id:int}/submitted", mark_submitted, {.body = body<SubmittedConfirm>(), .answer = answer<LeadsReport>()},
         "Mark a LEADS report as submitted", {403});
  r.get("/connection", api_status, {.answer = answer<LeadsConnection>()},
        "Show the LeadsOnline connection");
  // The service's own result record, as it came back.
  r.post("/connection/test", api_test,
         {.answer = answer_either<LeadsLoginAnswered, LeadsLoginFailed, LeadsLoginSkipped>()},
         "Test the LeadsOnline login", {403});
  r.get("/unreported", unreported, {.answer = answer<LeadsPool>()},
        "List transactions not yet reported");
  r.post("/submit", api_submit_transactions, {.body = body<SubmitRequest>(), .answer = answer<LeadsSubmission>()},
         "Report transactions to LeadsOnline");
  // The 502 listed here is the one the handler raises when the service turns the declaration down.
  r.post("/no-transaction-day", no_transaction_day,
         {.body = body<NoTransactionDay>(), .answer = answer<NoTransactionDayDeclared>()},
         "Declare a day with no transactions to LeadsOnline", {502});
  // Two answer shapes, since the reply carries a reason only when no check was made; the 404
  // stands for an unknown customer.
  r.post("/do-not-buy-check", do_not_buy_check,
         {.body = body<DoNotBuyCheck>(), .answer = answer_either<DoNotBuyChecked, DoNotBuyUnchecked>()},
         "Check a customer against the Do-Not-Buy list", {404});
  return r;
}

}  // namespace corvance::api::routers::leads
