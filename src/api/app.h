#pragma once
// The shop server's HTTP application: the route table in mount order, the
// middleware chain and the mapping of errors to answers. Built once per
// process (app()); the transport hands every request to handle().
//
// A request passes, outermost first: the last-resort 500, the register
// context, the security headers, the sign-in check, CORS, the error mapping,
// then the first route whose path and method both match.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/hardening.h"
#include "api/http.h"
#include "api/request_budget.h"
#include "api/router.h"

namespace corvance::db {
struct Employee;
}

namespace corvance::api {

struct AppOptions {
  // The built front end; default: frontend/dist beside the executable.
  std::optional<std::filesystem::path> frontend_dist;
};

// Which parts of the middleware chain an application runs. The shop's
// application runs all of it; the Hub's applications keep their own rules
// (no shop sign-in, no CORS, no register binding).
struct Chain {
  bool shop = true;              // register binding, shop sign-in, CORS
  bool security_headers = true;  // nosniff, frame denial, no referrer
  bool hsts = true;              // Strict-Transport-Security on HTTPS
  bool docs = true;              // /openapi.json, /docs, /redoc
};

// What an application decides from a request's head alone, before the
// transport reads its body: a refusal answered at once (the body is never
// buffered), or the largest body this request may bring.
struct Admission {
  std::optional<Response> refusal;
  std::uint64_t max_body_bytes = UINT64_MAX;
  // What the request holds while it is handled: the transport reserves
  // that much of its bodies budget once the body is whole, before the
  // handler runs, until the handler is done and the body let go.
  BodyCost body_cost{};
  // Who the request's place in that budget is for, as far as the head
  // tells (empty person: a sender not known).
  request_budget::Sender sender{};
  // The request takes the bodies budget's room of its own, one such
  // request at a time, instead of a place within its sender's share (a
  // whole backup to restore; RouteDoc::own_room).
  bool own_room = false;
  // The route reads its body as a form, where it lies (api/multipart.h):
  // the transport may keep a large one on disk (Request::body_file) and
  // count it there rather than in memory.
  bool body_on_disk = false;
};
using Gate = std::function<Admission(const Request& head)>;

// Bodies of requests nobody has signed: small, whatever the route.
inline constexpr std::uint64_t kUnsignedBodyBytes = 64u << 10;
// Bodies of JSON routes (MAX_JSON_BODY_BYTES moves it): a ticket of hundreds
// of items fits many times over. Uploads, restores and imports are
// multipart forms, each naming its own cap (RouteDoc::max_body_bytes).
inline constexpr std::uint64_t kJsonBodyBytes = 256u << 10;

class App {
 public:
  App(std::string title, std::string version, Chain chain = {});
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  // Mounts a router's routes under `prefix` (routes keep their order).
  void include(const std::string& prefix, const std::string& tag, const Router& router);
  // What the API description says of a tag's routes, in one sentence.
  void describe_tag(const std::string& tag, std::string description);
  void add_route(const std::string& method, const std::string& path, Handler handler,
                 const std::string& tag = {}, RouteDoc doc = {});
  // Which operations the API description marks as needing a bearer token
  // (given the path as described, {name} parameters included). The shop's
  // application uses its sign-in allow-list.
  void set_signin_rule(std::function<bool(const std::string& path, const std::string& method)> rule);
  // Serves files of `directory` below `prefix` (GET and HEAD).
  void mount_static(const std::string& prefix, const std::filesystem::path& directory);
  // Called once, in order, before the first request is served.
  void on_startup(std::string name, std::function<void()> hook);
  void run_startup_hooks() const;
  std::vector<std::string> startup_hook_names() const;

  // The whole chain; never throws.
  Response handle(Request& req) const;

  // Replaces the gate that admit() runs (the shop's own: a bearer token
  // for private routes, small bodies for the open ones).
  void set_gate(Gate gate);
  // The head check of requests under `prefix` (their path goes on past
  // prefix + "/") whose route names none of its own, paths no route serves
  // included. Prefixes given earlier are tried first.
  void admit_under(const std::string& prefix, HeadCheck check);
  // The head check the transport runs (on a worker) before reading a body;
  // the request has no body yet: the answer of the head check that applies
  // (the route's own, its prefix's, or else the gate), with the body cap of
  // the route the request is for. Never throws.
  Admission admit(const Request& head) const;
  // The cap of JSON routes: MAX_JSON_BODY_BYTES, read when the app is
  // built (a positive whole number of bytes; other text throws there).
  std::uint64_t json_body_bytes() const;

  bool serves_frontend() const;
  // The hardening headers this application's answers carry, which the
  // transport's own refusals carry too.
  Hardening hardening() const;
  std::string openapi_json() const;
  const std::string& title() const;
  // A security scheme of the API description whose credentials are
  // request headers, all of them sent together (a HeadCheck's `security`
  // names it): each header is described as an apiKey scheme of its own,
  // `<name>_<header>`, and an operation asks for all of them at once.
  struct HeaderScheme {
    std::string header, description;
  };
  void describe_header_scheme(const std::string& name, std::vector<HeaderScheme> headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Assembles the shop server's application (routers in mount order, health,
// docs, front end). Throws when the front end is present without `assets`.
App build_app(const AppOptions& options = {});

// Serves a built single-page front end from `dist`: its `assets` folder
// under /assets, and every other GET path (/ included) as the file it names
// inside `dist` or else index.html; "/api" paths get a 404 naming the path
// instead. Throws when `assets` is missing.
void mount_frontend(App& app, const std::filesystem::path& dist);

// The process's application, assembled on first use.
const App& app();

// Error mapping, in one place: the answer for an exception the routes may
// raise (validation, HttpError, DomainError, NotFound, Conflict, the drawer
// error), or nullopt for anything else. The database away (503 with
// Retry-After), busy (503 with Retry-After) or out of disk (507), a COMMIT
// whose answer was lost and that the database did not record (503 with
// Retry-After) or whose fate can't be told (503, without: ringing it up
// again may make it twice), and the server's own disk full (507) are
// answered with a sentence that says so, naming the shop's database or,
// for the Hub's applications (`hub`), the Hub's.
std::optional<Response> error_response(const std::exception& e);
std::optional<Response> error_response(const std::exception& e, bool hub);
// Whether `e` is one of those passing states of the machine (the database
// away, busy or out of disk, a lost COMMIT, the server's disk full): a
// route that turns its errors into an answer of its own lets these through.
bool is_outage(const std::exception& e);

// How long a health check waits for a database connection before it
// answers that the database is busy.
inline constexpr std::chrono::milliseconds kHealthWait{2000};
// An error's message fit to send: a database error's own wording stays in
// the server (it names tables, constraints and values).
std::string client_message(const std::exception& e);

// Sign-in allow-list of the /api tree.
bool auth_exempt(std::string_view path, std::string_view method);
// The refusal of a private route's request (401 "Not authenticated" for a
// missing or bad token, "Session expired" for an employee no longer
// active), or nullopt with the signed-in employee in `who`.
std::optional<Response> sign_in_refusal(const Request& req, db::Employee& who);


}  // namespace corvance::api
