#pragma once
// Route tables. Each router module under api/routers/ exposes its routes as
// a Router; the app mounts it under its prefix. Paths use whole-segment
// parameters:
//   {name}       one non-empty segment, as text
//   {name:int}   one non-empty segment that must read as an integer; the
//                route still matches any text, and Input::path_int answers
//                422 for a bad one (after the route's guard has run). A
//                whole number no row can have reads as an unknown id.
//   {name:path}  the rest of the path, slashes included (may be empty);
//                only as the last segment
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/http.h"

namespace corvance::api {

// What the API description says of a route beyond its path and method (path
// parameters come from the path itself). Built with the helpers of
// api/model.h: {.body = body<LoanOpen>(), .query = {param<int>("limit")}}.
// A schema function adds what it needs to components/schemas and answers the
// schema (or a $ref to it).
using SchemaFn = nlohmann::ordered_json (*)(nlohmann::ordered_json& components);
struct ParamDoc {
  std::string name;
  SchemaFn schema = nullptr;
  bool required = false;
  std::string default_json{};  // the value taken when it's not sent, as JSON text
  std::string description{};
};
// A header a route's success answer sets.
struct HeaderDoc {
  std::string name;
  std::string description{};
};
struct BodyDoc {
  SchemaFn schema = nullptr;
  bool required = true;
};
struct AnswerDoc {
  SchemaFn schema = nullptr;
  bool list = false;
  std::string media_type{};  // set for an answer that is a file
};
struct PartDoc {  // one part of a multipart/form-data body
  std::string name;
  bool file = false;
  bool required = false;
  bool many = false;  // the part may repeat (several files under one name)
};
// What a request holds while it is handled, for a body of n bytes: the
// body `times` over (a parsed document is several times its text), and
// `copies` copies of one file of it, each of at most `copy_bytes` (a
// picture copied on its way to the database, and libpq's copy as it sends
// it; the files of an upload go one after another).
struct BodyCost {
  std::uint32_t times = 1;
  std::uint32_t copies = 0;
  std::uint64_t copy_bytes = UINT64_MAX;
  std::uint64_t of(std::uint64_t n) const {
    const std::uint64_t copy = n < copy_bytes ? n : copy_bytes;
    const std::uint64_t cap = UINT64_MAX / 64;  // no overflow; far past any budget
    if (n > cap || copy > cap) return UINT64_MAX;
    return n * times + copy * copies;
  }
  // The same for a body the transport wrote to disk: it is read where it
  // lies, a part at a time, and the part the handler reads whole the form's
  // reader reserves as it reads it (api/multipart.h); that part is the
  // first copy (Form::take), the others remain.
  std::uint64_t on_disk(std::uint64_t n) const {
    const std::uint64_t copy = n < copy_bytes ? n : copy_bytes;
    if (copy > UINT64_MAX / 64) return UINT64_MAX;
    return copy * (copies > 0 ? copies - 1 : 0);
  }
};
// A multipart form whose route says nothing else: its parts are views of
// the body, and a file among them is copied twice on its way.
inline constexpr BodyCost kFormBodyCost{.times = 1, .copies = 2};
// What a form's text fields and framing take beside its files, in a route's
// cap (RouteDoc::max_body_bytes).
inline constexpr std::uint64_t kFormFieldsBytes = 64u << 10;
// A JSON or sealed body, taken apart into a parsed document: each value
// costs 16 bytes and a container or a text its own block beside, so the
// worst shapes hold many times their text (measured, tests/api
// parse_cost_test: 31.7 times for nested empty lists to the nesting limit,
// 24 for a list of empty texts, 18.7 for [{},{},...], 8 for [0,0,...]); 40
// leaves room for a list's growth while it is built.
inline constexpr BodyCost kParsedBodyCost{.times = 40};

// What a request must show in its head before its body is read (see
// App::admit): `admit` answers a refusal, or the largest body the request
// may bring; `bearer` tells the API description that it asks for a bearer
// token, `security` that it asks for the headers of a scheme the app
// describes (App::describe_header_scheme). Empty (no `admit`): the
// application's gate decides.
struct Admission;
struct HeadCheck {
  Admission (*admit)(const Request& head) = nullptr;
  bool bearer = false;
  std::string_view security{};
};

struct RouteDoc {
  BodyDoc body{};
  std::vector<ParamDoc> query{};
  std::vector<PartDoc> form{};
  AnswerDoc answer{};
  std::string summary{};
  // More than the summary's line, where a route has rules of its own to tell.
  std::string description{};
  bool hidden = false;  // left out of the description (the docs' own routes)
  // The largest body the route takes, refused with 413 from the request's
  // head; never more than the server's upload cap (MAX_BODY_BYTES). 0: the
  // JSON cap (App::json_body_bytes), whatever the body's type, so a route
  // that takes an upload names the most it takes.
  std::uint64_t max_body_bytes = 0;
  // What a request holds while it is handled (see Admission::body_cost).
  // None: kFormBodyCost for a route that reads a multipart form,
  // kParsedBodyCost for any other.
  std::optional<BodyCost> body_cost{};
  // The route's one body may need more than a person's share of the bodies
  // budget (a whole backup): it takes the room of its own, one request at
  // a time.
  bool own_room = false;
  // The route's own head check, for every request naming its path, whatever
  // the method.
  HeadCheck admission{};
  // The error statuses the route's own code answers that the table can't
  // tell by itself: a role guard's 403, a refused rule's 400 on a read, a
  // throttle's 429, a 404 of a record the path doesn't name. The others are
  // derived (the sign-in's 401, a path parameter's 404, a body's 413 and
  // 422, a write's 400 and 409, 503 everywhere).
  std::vector<int> errors{};
  // Cookies the route reads (a null schema reads as text), and the headers
  // its success answer sets.
  std::vector<ParamDoc> cookies{};
  std::vector<HeaderDoc> answer_headers{};
};

// A route as a table writes it: {"GET", "/path", handler, doc, "Summary"},
// the summary being the one line the API description shows for it, and
// then, where it has any, the statuses of RouteDoc::errors:
// {"POST", "/pair", pair, doc, "Pair", {403}}.
struct RouteDef {
  std::string method;  // upper case
  std::string path;
  Handler handler;
  RouteDoc doc{};
  std::string summary{};
  std::vector<int> errors{};
};

class Router {
 public:
  Router() = default;
  // A route table written out whole: {{"GET", "/path", handler}, ...}.
  Router(std::initializer_list<RouteDef> routes) {
    for (const auto& r : routes) route(r.method, r.path, r.handler, r.doc, r.summary, r.errors);
  }

  // `summary`: what the route does, in one line (a given one replaces the
  // doc's own); `errors`: more statuses for RouteDoc::errors.
  Router& get(std::string path, Handler h, RouteDoc doc = {}, std::string summary = {},
               std::vector<int> errors = {}) {
    return route("GET", std::move(path), std::move(h), std::move(doc), std::move(summary),
                 std::move(errors));
  }
  Router& post(std::string path, Handler h, RouteDoc doc = {}, std::string summary = {},
               std::vector<int> errors = {}) {
    return route("POST", std::move(path), std::move(h), std::move(doc), std::move(summary),
                 std::move(errors));
  }
  Router& put(std::string path, Handler h, RouteDoc doc = {}, std::string summary = {},
               std::vector<int> errors = {}) {
    return route("PUT", std::move(path), std::move(h), std::move(doc), std::move(summary),
                 std::move(errors));
  }
  Router& patch(std::string path, Handler h, RouteDoc doc = {}, std::string summary = {},
               std::vector<int> errors = {}) {
    return route("PATCH", std::move(path), std::move(h), std::move(doc), std::move(summary),
                 std::move(errors));
  }
  Router& del(std::string path, Handler h, RouteDoc doc = {}, std::string summary = {},
               std::vector<int> errors = {}) {
    return route("DELETE", std::move(path), std::move(h), std::move(doc), std::move(summary),
                 std::move(errors));
  }
  Router& route(std::string method, std::string path, Handler h, RouteDoc doc = {},
                std::string summary = {}, std::vector<int> errors = {});

  const std::vector<RouteDef>& routes() const { return routes_; }

 private:
  std::vector<RouteDef> routes_;
};

// A compiled path pattern.
class PathPattern {
 public:
  explicit PathPattern(const std::string& pattern);  // throws std::invalid_argument
  // On a match fills `params` (name, raw text) and returns true.
  bool match(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;
  const std::string& text() const { return text_; }

  struct Segment {
    enum Kind { Literal, Text, Int, Rest } kind;
    std::string value;  // literal text or parameter name
  };
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace corvance::api
