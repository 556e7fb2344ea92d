#include "api/app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "api/auth.h"
#include "api/docs_pages.h"
#include "api/json.h"
#include "api/model.h"
#include "api/transport.h"
#include "api/validation.h"
#include "core/allocator.h"
#include "core/decimal.h"
#include "core/env.h"
#include "core/env_readers.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/repository/drawer_errors.h"
#include "db/repository/drawer_kick.h"
#include "db/session.h"
#include "integrations/hardware/cash_drawer.h"
#include "integrations/http_client.h"
#include "integrations/tls/tls.h"
#include "db/repository/employee_cache.h"
#include "db/repository/employee_repo.h"
#include "db/repository/register_context.h"
#include "db/value_errors.h"


// Area routers. Each exposes `router()`; mount it in build_app().
#include "api/routers/customers.h"
#include "api/routers/documents.h"
#include "api/routers/drawer.h"
#include "api/routers/ebay.h"
#include "api/routers/employees.h"
#include "api/routers/items.h"
#include "api/routers/loans.h"
#include "api/routers/migration.h"
#include "api/routers/recovery.h"
#include "api/routers/shopfloor.h"
#include "api/routers/sms.h"
#include "api/routers/spot.h"
#include "api/routers/tls.h"
#include "api/routers/transactions.h"
#include "api/routers/settings.h"
#include "api/routers/audit.h"
#include "api/routers/backups.h"
#include "api/routers/integrations.h"
#include "api/routers/eula.h"
#include "api/routers/firearms.h"
#include "api/routers/layaways.h"
#include "api/routers/leads.h"
#include "api/routers/receipts.h"
#include "api/routers/reports.h"
#include "api/routers/store_credit.h"
#include "api/routers/sync.h"

namespace corvance::api {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ allow-list

const std::set<std::pair<std::string_view, std::string_view>> kAuthExemptExact = {
    {"GET", "/api/health"},
    {"POST", "/api/employees/authenticate"},
    {"GET", "/api/drawer/registers"},
    {"GET", "/api/settings/status"},
    {"POST", "/api/settings/setup"},
    {"POST", "/api/settings/first-run-restore"},
};
const std::string_view kAuthExemptPrefixes[] = {"/api/eula", "/api/tls"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ------------------------------------------------------------ CORS

const std::string_view kCorsOrigins[] = {"http://localhost:5173", "http://localhost:3000"};
constexpr const char* kCorsMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool cors_allowed(std::string_view origin) {
  return std::find(std::begin(kCorsOrigins), std::end(kCorsOrigins), origin) != std::end(kCorsOrigins);
}

void add_vary_origin(Headers& h) {
  const std::string* vary = h.find("Vary");
  if (!vary) h.set("Vary", "Origin");
  else if (vary->find("Origin") == std::string::npos) h.set("Vary", *vary + ", Origin");
}

// ------------------------------------------------------------ files

std::string media_type(const fs::path& p) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},             {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Throws when the file can't be read (a missing index.html is a 500).
Response send_file(const fs::path& p) {
  auto file = FileBody::open(p.string());
  if (!file) throw std::runtime_error("cannot read " + p.string());
  return Response::send_file(std::move(file), media_type(p));
}

// `relative` resolved inside `root` (both canonical); nullopt when it would
// leave the directory or names no regular file.
std::optional<fs::path> file_inside(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::error_code ec;
  fs::path candidate = fs::weakly_canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  std::string r = root.string(), c = candidate.string();
  if (c.size() <= r.size() + 1 || c.compare(0, r.size(), r) != 0 || c[r.size()] != '/')
    return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::uint64_t json_body_bytes_from_env() {
  const int n = env::env_int("MAX_JSON_BODY_BYTES", std::to_string(kJsonBodyBytes));
  if (n <= 0) throw std::invalid_argument("MAX_JSON_BODY_BYTES must be a positive number of bytes");
  return static_cast<std::uint64_t>(n);
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return unicode::cut(s, 500);
}

}  // namespace

bool auth_exempt(std::string_view path, std::string_view method) {
  std::string m = upper(method);
  if (m == "HEAD") m = "GET";  // served wherever GET is
  if (kAuthExemptExact.count({m, path})) return true;
  for (auto prefix : kAuthExemptPrefixes)
    if (path.substr(0, prefix.size()) == prefix) return true;
  return m == "OPTIONS";
}

namespace {

// An answer to try again after a while, for a client that retries by itself.
Response retry_later(int status, std::string detail) {
  Response r = Response::error(status, std::move(detail));
  r.headers.set("Retry-After", "5");
  return r;
}

// The sentences name whose database it is: the shop's, or the Hub's.
std::string database_away(std::string_view whose) {
  return "The " + std::string(whose) + " database can't be reached right now. Try again in a moment; if this "
         "keeps happening, check that the database server is running.";
}
std::string database_busy(std::string_view whose) {
  return "The " + std::string(whose) + " database is busy right now. Try again in a moment.";
}
std::string commit_not_recorded(std::string_view whose) {
  return "The connection to the " + std::string(whose) + " database broke while this was being saved, and the "
         "database did not record it. Try again in a moment.";
}
std::string commit_unknown(std::string_view whose) {
  return "The connection to the " + std::string(whose) + " database broke while this was being saved, and "
         "whether it was recorded can't be told. It may have been recorded: check the transaction log before "
         "ringing it up again.";
}
std::string database_disk_full(std::string_view whose) {
  return "The disk the " + std::string(whose) + " database is kept on is full, so this could not be saved. "
         "Free some space on it, then try again.";
}
constexpr std::string_view kServerDiskFull =
    "The server's disk is full, so a file could not be written. Free some space on it, then try "
    "again.";

// A file system that is out of space, or out of the user's quota.
bool no_space(const std::system_error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c == std::errc::no_space_on_device || (c.category() == std::generic_category() && c.value() == EDQUOT);
}

// The database away, busy or out of disk, and the server out of disk: a
// passing state of the machine, not a fault of the request.
std::optional<Response> outage_response(const std::exception& e, std::string_view whose) {
  // Lost answers to a COMMIT first: they are database errors too. One whose
  // fate can't be told invites no automatic retry.
  if (dynamic_cast<const db::CommitOutcomeUnknown*>(&e)) return Response::error(503, commit_unknown(whose));
  if (dynamic_cast<const db::CommitNotRecorded*>(&e)) return retry_later(503, commit_not_recorded(whose));
  if (dynamic_cast<const db::PoolTimeout*>(&e)) return retry_later(503, database_busy(whose));
  if (auto* d = dynamic_cast<const db::DbError*>(&e)) {
    if (d->sqlstate() == "08007") return Response::error(503, commit_unknown(whose));
    if (d->disk_full()) return Response::error(507, database_disk_full(whose));
    if (d->connection_lost()) return retry_later(503, database_away(whose));
    if (d->short_of_resources()) return retry_later(503, database_busy(whose));
  }
  if (auto* s = dynamic_cast<const std::system_error*>(&e); s && no_space(*s))
    return Response::error(507, std::string(kServerDiskFull));
  return std::nullopt;
}

}  // namespace

std::optional<Response> error_response(const std::exception& e) { return error_response(e, false); }

bool is_outage(const std::exception& e) { return outage_response(e, "shop's").has_value(); }

std::optional<Response> error_response(const std::exception& e, bool hub) {
  if (auto* v = dynamic_cast<const ValidationError*>(&e)) {
    Json body = Json::object();
    body["detail"] = v->detail();
    return json_response(body, 422);
  }
  if (auto* h = dynamic_cast<const HttpError*>(&e)) {
    Response r = Response::error(h->status(), h->what());
    for (const auto& [k, val] : h->headers()) r.headers.set(k, val);
    return r;
  }
  // The drawer error is a DomainError too; both answer 400 with the message.
  if (dynamic_cast<const DomainError*>(&e)) return Response::error(400, e.what());
  if (dynamic_cast<const NotFound*>(&e)) return Response::error(404, e.what());
  if (dynamic_cast<const Conflict*>(&e)) return Response::error(409, e.what());
  // Arithmetic on a number sent (1e999999, or one with a hundred digits)
  // that no amount can be.
  if (dynamic_cast<const InvalidOperation*>(&e))
    return Response::error(400, "A number is too large or too precise to work with.");
  // A value the database would not take is the client's to fix, whichever
  // route sent it there.
  if (auto* d = dynamic_cast<const db::DbError*>(&e)) {
    if (auto refusal = db::refusal_of(*d)) {
      static constexpr int kStatus[] = {400, 422, 404, 409};
      return Response::error(kStatus[refusal->kind], refusal->message);
    }
  }
  return outage_response(e, hub ? "Hub's" : "shop's");
}

std::string client_message(const std::exception& e) {
  if (auto* d = dynamic_cast<const db::DbError*>(&e)) {
    if (auto refusal = db::refusal_of(*d)) return refusal->message;
    return "The database could not complete the request.";
  }
  return e.what();
}

// ------------------------------------------------------------ the app

struct CompiledRoute {
  std::string method;  // empty for a static mount
  PathPattern pattern;
  Handler handler;
  std::string tag;
  RouteDoc doc;
  // Static mounts: the prefix and the canonical directory.
  std::string static_prefix;
  fs::path static_dir;
};

struct App::Impl {
  std::string title, version;
  Chain chain;
  Gate gate;
  std::uint64_t json_body_bytes = kJsonBodyBytes;
  std::vector<CompiledRoute> routes;
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
  mutable std::once_flag hooks_once;
  bool frontend = false;
  std::function<bool(const std::string& path, const std::string& method)> needs_signin;
  std::vector<std::pair<std::string, std::string>> tag_descriptions;
  // admit_under's prefixes, each with its closing "/", and their checks.
  std::vector<std::pair<std::string, HeadCheck>> checks_under;
  // Whether any route or prefix names a head check: the shop's do not, and
  // its requests skip the look-up.
  bool head_checks = false;
  std::vector<std::pair<std::string, std::vector<HeaderScheme>>> header_schemes;

  Response handle_chain(Request& req) const;
  Response security_headers(Request& req) const;
  Response require_authentication(Request& req) const;
  Response cors(Request& req) const;
  Response exceptions(Request& req) const;
  Response route(Request& req) const;
  Response serve_static(const CompiledRoute& r, Request& req) const;
  struct BodyRule {
    std::uint64_t cap;
    BodyCost holds;
    bool own_room = false;
    bool on_disk = false;  // read as a form, where it lies
  };
  BodyRule body_cap(const Request& head) const;
  HeadCheck head_check(std::string_view path) const;
  HeadCheck check_under(std::string_view path) const;
  std::string openapi() const;
};

App::App(std::string title, std::string version, Chain chain) : impl_(std::make_unique<Impl>()) {
  impl_->title = std::move(title);
  impl_->version = std::move(version);
  impl_->chain = chain;
  impl_->json_body_bytes = json_body_bytes_from_env();
  if (chain.shop)
    impl_->needs_signin = [](const std::string& path, const std::string& method) {
      return path.rfind("/api", 0) == 0 && !auth_exempt(path, method);
    };
  if (!chain.docs) return;
  docs::swagger_ui_dir();  // looked for once, at assembly
  // The generated API description and its pages come first in the table.
  // Impl stays put when the App moves, so the handlers may keep a pointer.
  const Impl* impl = impl_.get();
  const RouteDoc hidden{.hidden = true};
  add_route("GET", "/openapi.json", [impl](Request&) {
    return Response::text(200, impl->openapi(), "application/json");
  }, {}, hidden);
  add_route("GET", "/docs", [impl](Request&) {
    return Response::text(200, docs::swagger_page(impl->title), "text/html; charset=utf-8");
  }, {}, hidden);
  add_route("GET", "/docs/static/{file}", [](Request& req) {
    auto file = docs::swagger_file(req.path_param("file"));
    if (!file) return Response::error(404, "Not Found");
    return send_file(*file);
  }, {}, hidden);
  add_route("GET", "/redoc", [impl](Request&) {
    return Response::text(200, docs::reference_page(impl->title, impl->openapi()), "text/html; charset=utf-8");
  }, {}, hidden);
}
App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

void App::include(const std::string& prefix, const std::string& tag, const Router& router) {
  for (const auto& r : router.routes())
    add_route(r.method, prefix + r.path, r.handler, tag, r.doc);
}

void App::describe_tag(const std::string& tag, std::string description) {
  impl_->tag_descriptions.emplace_back(tag, std::move(description));
}

void App::add_route(const std::string& method, const std::string& path, Handler handler,
                    const std::string& tag, RouteDoc doc) {
  if (doc.admission.admit) impl_->head_checks = true;
  impl_->routes.push_back(
      {upper(method), PathPattern(path), std::move(handler), tag, std::move(doc), {}, {}});
}

void App::set_signin_rule(std::function<bool(const std::string&, const std::string&)> rule) {
  impl_->needs_signin = std::move(rule);
}

void App::mount_static(const std::string& prefix, const fs::path& directory) {
  if (!fs::is_directory(directory))
    throw std::runtime_error("Directory '" + directory.string() + "' does not exist");
  impl_->routes.push_back(
      {"", PathPattern(prefix + "/{path:path}"), nullptr, {}, {}, prefix, fs::canonical(directory)});
  impl_->frontend = true;
}

void App::on_startup(std::string name, std::function<void()> hook) {
  impl_->hooks.emplace_back(std::move(name), std::move(hook));
}

void App::run_startup_hooks() const {
  std::call_once(impl_->hooks_once, [this] {
    for (const auto& [name, hook] : impl_->hooks) hook();
  });
}

std::vector<std::string> App::startup_hook_names() const {
  std::vector<std::string> out;
  for (const auto& h : impl_->hooks) out.push_back(h.first);
  return out;
}

bool App::serves_frontend() const { return impl_->frontend; }

Hardening App::hardening() const {
  // The shop's chain always runs the headers' step.
  return {.headers = impl_->chain.shop || impl_->chain.security_headers, .hsts = impl_->chain.hsts};
}

namespace {

constexpr std::uint64_t kSignInBodyBytes = 16u << 10;

void add_security_headers(Response& r, const Request& req, const Chain& chain) {
  add_hardening_headers(r.headers, req.scheme == "https", {.headers = true, .hsts = chain.hsts});
}

}  // namespace

std::optional<Response> sign_in_refusal(const Request& req, db::Employee& who) {
  const std::string header = req.headers.get("authorization");
  std::optional<auth::TokenPayload> payload;
  if (header.rfind("Bearer ", 0) == 0) payload = auth::verify_token(std::string_view(header).substr(7));
  if (!payload) return Response::error(401, "Not authenticated");
  auto employee = employee_cache::get_employee(payload->sub);
  if (!employee || !employee->is_active.value_or(false)) return Response::error(401, "Session expired");
  who = std::move(*employee);
  return std::nullopt;
}

namespace {

// The shop's head check: a private route needs a well-signed, unexpired
// bearer token, and its place in the bodies budget is that employee's;
// open routes take small bodies from the strangers' pool, capped by the
// client's address, except a first-run restore, which brings a whole
// backup while the shop has no staff (nobody's place it could take) and is
// a sender of its own.
Admission sent_by(request_budget::Sender sender) {
  Admission a;
  a.sender = std::move(sender);
  return a;
}

Admission shop_admission(const Request& head) {
  const bool api = head.path.rfind("/api", 0) == 0;
  if (api && !auth_exempt(head.path, head.method)) {
    // The token alone: whether its employee is still active is read once,
    // by the chain, when the request is handled.
    const std::string header = head.headers.get("authorization");
    std::optional<auth::TokenPayload> token;
    if (header.rfind("Bearer ", 0) == 0) token = auth::verify_token(std::string_view(header).substr(7));
    if (!token) return {Response::error(401, "Not authenticated")};
    return sent_by(request_budget::known_sender("employee:" + std::to_string(token->sub)));
  }
  if (head.path == "/api/settings/first-run-restore" && upper(head.method) == "POST") {
    if (!employee_repo::list_employees().empty())
      return {Response::error(403, "This computer is already set up. Restore from the Backups page instead.")};
    return sent_by(request_budget::known_sender("first-run"));
  }
  Admission a = sent_by(request_budget::stranger_at(auth::client_ip(head)));
  a.max_body_bytes = head.path == "/api/employees/authenticate" ? kSignInBodyBytes : kUnsignedBodyBytes;
  return a;
}

}  // namespace

void App::set_gate(Gate gate) { impl_->gate = std::move(gate); }

void App::admit_under(const std::string& prefix, HeadCheck check) {
  impl_->checks_under.emplace_back(prefix + "/", check);
  impl_->head_checks = true;
}

Admission App::admit(const Request& head) const {
  Admission a;
  try {
    if (const HeadCheck check = impl_->head_check(head.path); check.admit) a = check.admit(head);
    else if (impl_->gate) a = impl_->gate(head);
    else if (impl_->chain.shop) a = shop_admission(head);
  } catch (const std::exception& e) {
    // A gate that fails decides nothing; the chain still checks everything.
    log_line("http", "head check failed on " + head.method + " " + head.path + ": " + one_line(e.what()));
    a = {};
  }
  if (a.refusal) {
    if (impl_->chain.security_headers) add_security_headers(*a.refusal, head, impl_->chain);
    return a;
  }
  // A gate only lowers what the route takes.
  const auto [cap, holds, own_room, on_disk] = impl_->body_cap(head);
  a.max_body_bytes = std::min(a.max_body_bytes, cap);
  a.body_cost = holds;
  a.own_room = own_room;
  a.body_on_disk = on_disk;
  // The room of its own is an admin's (and, while the shop has no staff,
  // the first-run restore's, a sender of its own): another employee's head
  // is refused before it can hold the room, as its handler would refuse it.
  if (own_room && impl_->chain.shop && a.sender.person.rfind("employee:", 0) == 0) {
    const std::string header = head.headers.get("authorization");
    std::optional<auth::TokenPayload> token;
    if (header.rfind("Bearer ", 0) == 0) token = auth::verify_token(std::string_view(header).substr(7));
    if (!token || token->role != "admin") {
      Admission refused{Response::error(403, "Admin access required")};
      if (impl_->chain.security_headers) add_security_headers(*refused.refusal, head, impl_->chain);
      return refused;
    }
  }
  return a;
}

std::uint64_t App::json_body_bytes() const { return impl_->json_body_bytes; }

// The cap of the route that will serve the request, found as route() finds
// it, and what its requests hold while handled; a request no route serves
// gets the JSON cap (its body goes unread).
App::Impl::BodyRule App::Impl::body_cap(const Request& head) const {
  try {
    const std::string want = head.method == "HEAD" ? "GET" : head.method;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& r : routes) {
      if (!r.pattern.match(head.path, params)) continue;
      if (r.method.empty()) break;  // static files
      if (r.method != want) continue;
      const bool form = !r.doc.form.empty();
      const BodyCost holds = r.doc.body_cost ? *r.doc.body_cost : form ? kFormBodyCost : kParsedBodyCost;
      return {r.doc.max_body_bytes ? r.doc.max_body_bytes : json_body_bytes, holds, r.doc.own_room, form};
    }
  } catch (const std::exception&) {
    // Out of memory matching a path: the small cap is the safe answer.
  }
  return {json_body_bytes, kParsedBodyCost};
}

// The check of the first route whose path matches, whatever the method: a
// caller without the credentials is refused before learning which methods
// a path takes. A route naming none leaves it to the prefix the path lies
// under.
HeadCheck App::Impl::head_check(std::string_view path) const {
  if (!head_checks) return {};
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& r : routes) {
    if (!r.pattern.match(path, params)) continue;
    if (!r.method.empty() && r.doc.admission.admit) return r.doc.admission;
    break;
  }
  return check_under(path);
}

HeadCheck App::Impl::check_under(std::string_view path) const {
  for (const auto& [prefix, check] : checks_under)
    if (path.rfind(prefix, 0) == 0) return check;
  return {};
}

namespace {

// A request whose body, or what its handler reserved beside it, came to
// this much built many small blocks on its way (parts, rows, documents,
// JSON values): once it is done, the free pages they leave in the arenas
// go back to the system.
constexpr std::uint64_t kHeldMuch = 64 * 1024;

// Counts what the handler asks to reserve through the transport, and gives
// the freed memory back when the request held much. A handler refused what
// it asked for has most often built something first (rows read before the
// answer's size was known): it is counted as asked.
class GiveBackAfter {
 public:
  explicit GiveBackAfter(Request& req) : reserved_(std::make_shared<std::uint64_t>(0)), body_(req.body.size()) {
    if (!req.reserve_more) return;
    req.reserve_more = [inner = std::move(req.reserve_more), reserved = reserved_](std::uint64_t n) {
      *reserved = n > UINT64_MAX - *reserved ? UINT64_MAX : *reserved + n;
      return inner(n);
    };
  }
  GiveBackAfter(const GiveBackAfter&) = delete;
  GiveBackAfter& operator=(const GiveBackAfter&) = delete;
  ~GiveBackAfter() {
    if (body_ >= kHeldMuch || *reserved_ >= kHeldMuch || answer_ >= kHeldMuch) allocator::give_back_freed();
  }
  // An answer this large was built of many small blocks too (rows, JSON
  // values), whatever the handler reserved.
  void answered(const Response& r) { answer_ = r.body.size(); }

 private:
  std::shared_ptr<std::uint64_t> reserved_;
  std::size_t body_;
  std::size_t answer_ = 0;
};

}  // namespace

Response App::handle(Request& req) const {
  GiveBackAfter give_back(req);
  // What an outside service's reply holds is the request's to reserve.
  http::HoldReplies replies([&req](std::uint64_t bytes) { hold_more(req, bytes); });
  try {
    Response r = impl_->handle_chain(req);
    give_back.answered(r);
    return r;
  } catch (const std::exception& e) {
    // The sign-in look-up runs before the route's own mapping of errors:
    // the database away there is answered as it is anywhere else.
    if (auto r = outage_response(e, impl_->chain.shop ? "shop's" : "Hub's")) {
      if (impl_->chain.security_headers) add_security_headers(*r, req, impl_->chain);
      return std::move(*r);
    }
    log_line("http", "unhandled error on " + req.method + " " + req.path + ": " + one_line(e.what()));
  } catch (...) {
    log_line("http", "unhandled error on " + req.method + " " + req.path);
  }
  Response r = Response::error(500, "Internal Server Error");
  if (impl_->chain.security_headers) add_security_headers(r, req, impl_->chain);
  return r;
}

// The register binding holds for everything inside, and is undone also when
// the inner chain throws.
Response App::Impl::handle_chain(Request& req) const {
  if (!chain.shop) return chain.security_headers ? security_headers(req) : exceptions(req);
  const std::string* header = req.headers.find("x-register-id");
  register_context::Scope scope(header ? std::optional<std::string_view>(*header) : std::nullopt);
  return security_headers(req);
}

Response App::Impl::security_headers(Request& req) const {
  Response r = chain.shop ? require_authentication(req) : exceptions(req);
  add_security_headers(r, req, chain);
  return r;
}

// Every /api request needs the bearer token of an active employee unless it
// is on the allow-list: a route added later is private until listed there.
Response App::Impl::require_authentication(Request& req) const {
  if (req.path.rfind("/api", 0) != 0 || auth_exempt(req.path, req.method)) return cors(req);
  db::Employee employee;
  if (auto refusal = sign_in_refusal(req, employee)) return std::move(*refusal);
  // The route's guards resolve this same token; spare them a second read.
  auth::remember_employee(req, employee);
  return cors(req);
}

Response App::Impl::cors(Request& req) const {
  const std::string* origin = req.headers.find("origin");
  if (!origin) return exceptions(req);
  bool allowed = cors_allowed(*origin);
  if (req.method == "OPTIONS" && req.headers.has("access-control-request-method")) {
    Response r = allowed ? Response::text(200, "OK") : Response::text(400, "Disallowed CORS origin");
    if (allowed) r.headers.set("Access-Control-Allow-Origin", *origin);
    r.headers.set("Access-Control-Allow-Methods", kCorsMethods);
    r.headers.set("Access-Control-Max-Age", "600");
    r.headers.set("Access-Control-Allow-Credentials", "true");
    if (const std::string* h = req.headers.find("access-control-request-headers"))
      r.headers.set("Access-Control-Allow-Headers", *h);
    r.headers.set("Vary", "Origin");
    return r;
  }
  Response r = exceptions(req);
  r.headers.set("Access-Control-Allow-Credentials", "true");
  if (allowed) {
    r.headers.set("Access-Control-Allow-Origin", *origin);
    add_vary_origin(r.headers);
  }
  return r;
}

namespace {

// PostgreSQL gave up on one of two colliding units of work (a deadlock, or a
// serialization failure): everything it did was rolled back, so running the
// request again is safe.
bool collided(const std::exception& e) {
  auto* db_error = dynamic_cast<const db::DbError*>(&e);
  return db_error && (db_error->sqlstate() == "40P01" || db_error->sqlstate() == "40001");
}

}  // namespace

// A request that collides with another is run once more; colliding again,
// it is answered 409 rather than 500.
Response App::Impl::exceptions(Request& req) const {
  for (int attempt = 1;; ++attempt) {
    try {
      return route(req);
    } catch (const std::exception& e) {
      if (collided(e)) {
        if (attempt < 2) continue;
        return Response::error(409,
                               "Another request was changing the same records. Please try again.");
      }
      if (auto r = error_response(e, !chain.shop)) return std::move(*r);
      throw;
    }
  }
}

Response App::Impl::route(Request& req) const {
  const std::string& method = req.method;
  const std::string& want = method == "HEAD" ? std::string("GET") : method;
  std::vector<std::string> allowed;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& r : routes) {
    if (!r.pattern.match(req.path, params)) continue;
    if (r.method.empty()) return serve_static(r, req);
    if (r.method == want) {
      req.path_params = std::move(params);
      return r.handler(req);
    }
    auto add = [&](const std::string& m) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    };
    add(r.method);
    if (r.method == "GET") add("HEAD");
  }
  if (!allowed.empty()) {
    Response r = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.set("Allow", allow);
    return r;
  }
  return Response::error(404, "Not Found");
}

Response App::Impl::serve_static(const CompiledRoute& r, Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    Response res = Response::error(405, "Method Not Allowed");
    res.headers.set("Allow", "GET, HEAD");
    return res;
  }
  std::string_view rest = std::string_view(req.path).substr(r.static_prefix.size() + 1);
  if (auto file = file_inside(r.static_dir, rest)) return send_file(*file);
  return Response::error(404, "Not Found");
}

std::string App::openapi_json() const { return impl_->openapi(); }
const std::string& App::title() const { return impl_->title; }

void App::describe_header_scheme(const std::string& name, std::vector<HeaderScheme> headers) {
  impl_->header_schemes.emplace_back(name, std::move(headers));
}

namespace {

// The path as OpenAPI writes it: {name:int} and {name:path} become {name}.
std::string openapi_path(const PathPattern& p) {
  std::string out;
  for (const auto& seg : p.segments()) {
    out += '/';
    out += seg.kind == PathPattern::Segment::Literal ? seg.value : "{" + seg.value + "}";
  }
  return out.empty() ? "/" : out;
}

std::string operation_id(const std::string& method, const std::string& path) {
  std::string id = method;
  for (char c : path) {
    const bool word = std::isalnum(static_cast<unsigned char>(c));
    if (word) id += c;
    else if (id.back() != '_') id += '_';
  }
  while (id.back() == '_') id.pop_back();
  return id;
}

Json error_schemas() {
  Json s = Json::object();
  s["ValidationError"] = Json::parse(R"({
    "title": "ValidationError", "type": "object", "required": ["loc", "msg", "type"],
    "properties": {
      "loc": {"title": "Location", "type": "array",
              "items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
      "msg": {"title": "Message", "type": "string"},
      "type": {"title": "Error Type", "type": "string"},
      "input": {"title": "Input"},
      "ctx": {"title": "Context", "type": "object"}}})");
  s["HTTPValidationError"] = Json::parse(R"({
    "title": "HTTPValidationError", "type": "object",
    "properties": {"detail": {"title": "Detail", "type": "array",
                              "items": {"$ref": "#/components/schemas/ValidationError"}}}})");
  s["HTTPError"] = Json::parse(R"({
    "title": "HTTPError", "type": "object", "required": ["detail"],
    "properties": {"detail": {"title": "Detail", "type": "string"}}})");
  return s;
}

Json json_content(Json schema) {
  return Json{{"application/json", Json{{"schema", std::move(schema)}}}};
}

// The name of an error status's answer among components/responses.
const char* error_name(int status) {
  switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 408: return "RequestTimeout";
    case 413: return "PayloadTooLarge";
    case 422: return "UnprocessableEntity";
    case 426: return "UpgradeRequired";
    case 429: return "TooManyRequests";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 507: return "InsufficientStorage";
    default: return "Error";
  }
}

// What each error status means, as the description tells it; the answer is
// {"detail": "..."} (422's lists the problems).
const char* error_meaning(int status) {
  switch (status) {
    case 400: return "Refused: a rule of the shop, or a value it can't take (the detail says which)";
    case 401: return "Not signed in, or the credentials were not accepted";
    case 403: return "Not allowed for the signed-in role";
    case 404: return "Not found";
    case 409: return "In conflict with the records as they stand, or with another request changing them";
    case 410: return "No longer available";
    case 408: {
      static const std::string meaning =
          "The request did not arrive in time: once its first " + std::to_string(kBodyGrace.count()) +
          " seconds are over a body must have come at " + std::to_string(kBodyMinRate / 1024) +
          " KiB a second on average, and it must be in within " + std::to_string(kBodyTotalTime.count()) +
          " minutes (a wait of the server's for room while it arrives left out); past either it is cut";
      return meaning.c_str();
    }
    case 413: return "The request body is too large: past the route's most, or past what one request of its sender "
                     "may hold of the bodies budget, with what its handling holds";
    case 422: return "Validation Error";
    case 426: return "This store must link again";
    case 429: return "Too many attempts: wait as Retry-After says";
    case 502: return "An outside service refused or could not be reached";
    case 503: return "The database is unavailable or busy, or the server is too busy (its handlers, or what request "
                     "bodies hold: the sender's part of its room, the room itself after a wait of up to 5 seconds, "
                     "for a sender not signed in the strangers' room and its part for one address, or for a backup "
                     "to restore the room of its own, taken by another): try again later (after Retry-After, when "
                     "given)";
    case 507: return "The disk is full, the server's or the database's: nothing was recorded";
    default: return "Error";
  }
}

Json retry_after_header() {
  return Json{{"Retry-After", Json{{"description", "Seconds to wait before trying again"},
                                   {"schema", Json{{"type", "integer"}}}}}};
}

}  // namespace

std::string App::Impl::openapi() const {
  Json components = error_schemas();
  // The error answers, described once and referred to by each operation.
  std::map<std::string, Json> error_answers;
  // A read's 507 (an export written to a file before it is sent) recorded
  // nothing because it was to record nothing: it says what it could not do.
  auto error_answer = [&](int status, bool read = false) {
    const bool download_full = status == 507 && read;
    const std::string name = download_full ? "InsufficientStorageForDownload" : error_name(status);
    if (!error_answers.count(name)) {
      Json answer{{"description", download_full ? "The server's disk is full: the file to send could not be "
                                                  "written, so nothing was sent"
                                                : error_meaning(status)}};
      if (status == 429 || status == 503) answer["headers"] = retry_after_header();
      answer["content"] = json_content(status == 422 ? Json{{"$ref", "#/components/schemas/HTTPValidationError"}}
                                                     : Json{{"$ref", "#/components/schemas/HTTPError"}});
      error_answers[name] = std::move(answer);
    }
    return Json{{"$ref", "#/components/responses/" + name}};
  };
  Json paths = Json::object();
  for (const auto& r : routes) {
    if (r.method.empty() || r.doc.hidden) continue;
    const std::string path = openapi_path(r.pattern);
    std::string method = r.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const RouteDoc& doc = r.doc;

    Json op = Json::object();
    if (!r.tag.empty()) op["tags"] = Json::array({r.tag});
    if (!doc.summary.empty()) op["summary"] = doc.summary;
    if (!doc.description.empty()) op["description"] = doc.description;
    op["operationId"] = operation_id(method, path);

    Json params = Json::array();
    for (const auto& seg : r.pattern.segments()) {
      if (seg.kind == PathPattern::Segment::Literal) continue;
      Json schema = seg.kind == PathPattern::Segment::Int ? Json{{"type", "integer"}}
                                                          : Json{{"type", "string"}};
      params.push_back(Json{{"name", seg.value}, {"in", "path"}, {"required", true},
                            {"schema", std::move(schema)}});
    }
    for (const auto& q : doc.query) {
      Json schema = q.schema(components);
      if (!q.default_json.empty()) schema["default"] = Json::parse(q.default_json);
      Json p{{"name", q.name}, {"in", "query"}, {"required", q.required}};
      if (!q.description.empty()) p["description"] = q.description;
      p["schema"] = std::move(schema);
      params.push_back(std::move(p));
    }
    for (const auto& c : doc.cookies) {
      Json p{{"name", c.name}, {"in", "cookie"}, {"required", c.required}};
      if (!c.description.empty()) p["description"] = c.description;
      p["schema"] = c.schema ? c.schema(components) : Json{{"type", "string"}};
      params.push_back(std::move(p));
    }
    if (!params.empty()) op["parameters"] = params;

    if (doc.body.schema) {
      op["requestBody"] = Json{{"required", doc.body.required},
                               {"content", json_content(doc.body.schema(components))}};
    } else if (!doc.form.empty()) {
      Json props = Json::object(), required_parts = Json::array();
      for (const auto& p : doc.form) {
        Json part = p.file ? Json{{"type", "string"}, {"format", "binary"}}
                           : Json{{"type", "string"}};
        props[p.name] = p.many ? Json{{"type", "array"}, {"items", std::move(part)}} : std::move(part);
        if (p.required) required_parts.push_back(p.name);
      }
      Json schema{{"type", "object"}, {"properties", props}};
      if (!required_parts.empty()) schema["required"] = required_parts;
      op["requestBody"] = Json{
          {"required", !required_parts.empty()},
          {"content", Json{{"multipart/form-data", Json{{"schema", std::move(schema)}}}}}};
    }

    Json ok = Json{{"description", "Successful Response"}};
    if (doc.answer.schema) {
      Json schema = doc.answer.schema(components);
      if (doc.answer.list) schema = Json{{"type", "array"}, {"items", std::move(schema)}};
      ok["content"] = json_content(std::move(schema));
    } else if (!doc.answer.media_type.empty()) {
      ok["content"] = Json{{doc.answer.media_type,
                            Json{{"schema", Json{{"type", "string"}, {"format", "binary"}}}}}};
    } else {
      ok["content"] = json_content(Json::object());
    }
    if (!doc.answer_headers.empty()) {
      Json headers = Json::object();
      for (const auto& h : doc.answer_headers)
        headers[h.name] = Json{{"description", h.description}, {"schema", Json{{"type", "string"}}}};
      ok["headers"] = std::move(headers);
    }
    Json responses = Json{{"200", std::move(ok)}};
    const HeadCheck check = doc.admission.admit ? doc.admission : check_under(path);
    const bool signin = (needs_signin && needs_signin(path, r.method)) || check.bearer;
    const auto scheme =
        std::find_if(header_schemes.begin(), header_schemes.end(), [&](const auto& s) {
          return !check.security.empty() && s.first == check.security;
        });
    // The error statuses: those the route's own code names, and those the
    // table shows. A write may meet a refused rule or value (400) and a
    // concurrent change (409), carry a body past its cap (413) or too
    // slowly (408), and find the disk full (507).
    std::set<int> errors(doc.errors.begin(), doc.errors.end());
    const bool write = r.method != "GET";
    if (signin || scheme != header_schemes.end()) errors.insert(401);
    if (write) errors.insert({400, 408, 409, 413, 507});
    if (doc.body.schema || !doc.form.empty()) errors.insert({408, 413});
    if (!params.empty() || op.contains("requestBody")) errors.insert(422);
    for (const auto& seg : r.pattern.segments())
      if (seg.kind != PathPattern::Segment::Literal) errors.insert(404);
    errors.insert(503);  // any route needs the database or a worker
    if (scheme != header_schemes.end()) {
      Json all = Json::object();
      for (const auto& h : scheme->second) all[scheme->first + "_" + h.header] = Json::array();
      op["security"] = Json::array({std::move(all)});
    } else if (signin) {
      op["security"] = Json::array({Json{{"bearer", Json::array()}}});
    } else {
      op["security"] = Json::array();  // open: no token needed
    }
    for (int status : errors) responses[std::to_string(status)] = error_answer(status, !write);
    responses["default"] = error_answer(0);
    op["responses"] = std::move(responses);
    paths[path][method] = std::move(op);
  }

  Json doc = Json::object();
  // 3.0 rather than 3.1: the Swagger UI the docs page serves reads no other.
  doc["openapi"] = "3.0.3";
  doc["info"] = Json{{"title", title}, {"version", version}};
  // Relative: the description is served by the server it describes,
  // whichever address and port a device reached it on.
  doc["servers"] = Json::array({Json{{"url", "/"}}});
  Json tags = Json::array();
  for (const auto& [name, text] : tag_descriptions)
    tags.push_back(Json{{"name", name}, {"description", text}});
  if (!tags.empty()) doc["tags"] = std::move(tags);
  doc["paths"] = std::move(paths);
  Json schemes{{"bearer", Json{{"type", "http"}, {"scheme", "bearer"}}}};
  for (const auto& [name, headers] : header_schemes)
    for (const auto& h : headers)
      schemes[name + "_" + h.header] =
          Json{{"type", "apiKey"}, {"in", "header"}, {"name", h.header}, {"description", h.description}};
  Json responses = Json::object();
  for (auto& [name, answer] : error_answers) responses[name] = std::move(answer);
  doc["components"] = Json{
      {"schemas", std::move(components)}, {"responses", std::move(responses)}, {"securitySchemes", std::move(schemes)}};
  return dump_json(doc);
}

// ------------------------------------------------------------ assembly

namespace {

struct HealthOut {
  static constexpr std::string_view model_name = "Health";
  std::string status = "ok", service = "corvance";
  static constexpr auto fields() {
    return std::tuple{field("status", &HealthOut::status), field("service", &HealthOut::service)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The database is part of being up: while it can't be reached (or every
// connection stays busy) the answer says so, as every route's would.
Response health(Request&) {
  db::ping(kHealthWait);
  return json_response(to_json(HealthOut{}));
}

}  // namespace

void mount_frontend(App& app, const fs::path& dist) {
  app.mount_static("/assets", dist / "assets");
  fs::path dist_abs = fs::weakly_canonical(fs::absolute(dist));
  app.add_route("GET", "/", [dist](Request&) { return send_file(dist / "index.html"); });
  app.add_route("GET", "/{full_path:path}", [dist_abs](Request& req) {
    const std::string& full_path = req.path_param("full_path");
    if (full_path == "api" || full_path.rfind("api/", 0) == 0)
      return Response::error(404, "No such endpoint: /" + full_path);
    if (auto file = file_inside(dist_abs, full_path)) return send_file(*file);
    return send_file(dist_abs / "index.html");
  });
}

App build_app(const AppOptions& options) {
  App app("Corvance API", "0.1.0");
  // Cash movements open the till through the configured receipt printer.
  drawer_kick::set_hook(cash_drawer::auto_pop);

  // Area routers, in mount order; first full match wins, so the order
  // decides between overlapping paths. Mount one with:
  //   app.include("/api/<area>", "<tag>", routers::<area>::router());
  app.include("/api/customers", "customers", routers::customers::router());
  app.include("/api/items", "items", routers::items::router());
  app.include("/api/loans", "loans", routers::loans::router());
  app.include("/api/employees", "employees", routers::employees::router());
  app.include("/api/transactions", "transactions", routers::transactions::router());
  app.include("/api/spot", "spot", routers::spot::router());
  app.include("/api/drawer", "drawer", routers::drawer::router());
  app.include("/api/receipts", "receipts", routers::receipts::router());
  app.include("/api/backups", "backups", routers::backups::router());
  app.include("/api/layaways", "layaways", routers::layaways::router());
  app.include("/api/leads", "leads", routers::leads::router());
  app.include("/api/reports", "reports", routers::reports::router());
  app.include("/api/firearms", "firearms", routers::firearms::router());
  app.include("/api/settings", "settings", routers::settings::router());
  app.include("/api/audit", "audit", routers::audit::router());
  app.include("/api", "documents", routers::documents::router());
  app.include("/api/sms", "sms", routers::sms::router());
  app.include("/api/ebay", "ebay", routers::ebay::router());
  app.include("/api/migration", "migration", routers::migration::router());
  app.include("/api/integrations", "integrations", routers::integrations::router());
  app.include("/api/tls", "tls", routers::tls::router());
  app.include("/api/eula", "eula", routers::eula::router());
  app.include("/api/recovery", "recovery", routers::recovery::router());
  app.include("/api/store-credit", "store-credit", routers::store_credit::router());
  app.include("/api/shopfloor", "shopfloor", routers::shopfloor::router());
  app.include("/api/sync", "sync", routers::sync::router());

  app.add_route("GET", "/api/health", health, "health",
                {.answer = answer<HealthOut>(), .summary = "Tell whether the server is up"});

  // What each tag's routes are about, for the API description.
  for (const auto& [tag, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"customers", "Customer records, the walk-in customer, bans, text consent and ID barcode scanning."},
           {"items", "Inventory items with their photos and police holds."},
           {"loans", "Pawn loans: opening, payments, renewals, redemption, forfeiture and surrender."},
           {"employees", "Employee accounts, PIN sign-in and PIN lockouts."},
           {"transactions", "Buy and sale tickets, refunds and the transaction log."},
           {"spot", "Precious-metal spot prices and the buy-offer calculation."},
           {"drawer", "Registers, cash-drawer sessions, drawer events and the drawer kick."},
           {"receipts", "Receipts of transactions, tickets, loans and layaways."},
           {"backups", "Database backups, their verification, copies and restore."},
           {"layaways", "Layaways with their payments, pick-up, cancellation and refunds."},
           {"leads", "Law-enforcement reporting to LeadsOnline and the Do-Not-Buy check."},
           {"reports", "Management reports: revenue, registers, bookkeeping, loan book, sales tax and large cash."},
           {"firearms", "The firearms acquisition and disposition book."},
           {"settings", "Shop settings, the loan number and the first-run set-up."},
           {"audit", "The audit trail and its export."},
           {"documents", "Customers' ID document images, their encryption and retention."},
           {"sms", "Text-message reminders: settings, sending, delivery status and usage."},
           {"ebay", "The eBay account connection, listing drafts and publishing."},
           {"migration", "Import of customers, items and loans from another system's CSV export."},
           {"integrations", "Outside services' credentials and their connection tests."},
           {"tls", "The shop's certificate and the addresses devices trust."},
           {"eula", "The end-user agreement."},
           {"recovery", "The recovery key of the ID image encryption."},
           {"store-credit", "Store-credit balances and their ledger."},
           {"shopfloor", "The time clock, the want list and review requests."},
           {"sync", "The link to the company Hub and the other stores' records."},
           {"health", "Whether the server is up."},
       })
    app.describe_tag(tag, text);

  // The front end, when built. Decided once: a dist created later needs a
  // restart.
  fs::path dist = options.frontend_dist ? *options.frontend_dist
                                        : fs::path(env::program_dir()) / "frontend" / "dist";
  std::error_code ec;
  if (fs::exists(dist, ec)) mount_frontend(app, dist);
  // The trust page sends devices to the app only when it is there.
  ::corvance::tls::set_app_served(app.serves_frontend());

  // The background work starts from the serving code (server/serve.cpp),
  // which sits above the application.
  return app;
}

const App& app() {
  static const App instance = build_app();
  return instance;
}

}  // namespace corvance::api
