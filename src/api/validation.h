#pragma once
// Request-shape checks shared by every request model. A route gathers its
// path, query and body values through one Input; every problem found is kept,
// and finish() answers 422 with all of them:
//   {"detail": [{"type", "loc", "msg", "input"}, ...]}
//
//   api::Input in(req);
//   auto id = in.path_int("loan_id");
//   auto body = LoanPayment::parse(in);   // uses in.required<...>("amount") ...
//   in.finish();
//
// Acceptance rules (the lax rules our API has always had):
//   text     JSON strings only
//   integer  integers, numbers without a fraction, true/false, and texts
//            holding a whole decimal number
//   number   integers, numbers, true/false, numeric texts
//   Decimal  integers, numbers (through their shortest text), numeric texts
//   boolean  true/false, 0/1, and the texts 0 1 true false yes no on off
//            t f y n (any case)
// A field is required (missing → "missing"), optional (missing or null →
// nullopt) or defaulted (missing → the default; null is refused).
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/json.h"
#include "core/decimal.h"
#include "core/json_nesting.h"
#include "core/enum.h"

namespace corvance::api {

struct Problem {
  std::string type;
  Json loc;  // array: "body"/"query"/"path", then field names or indexes
  std::string msg;
  Json input;
  Json ctx;  // null when the problem has no context
};

// 422 with every problem; mapped to the answer by the app's error layer.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<Problem> problems)
      : std::runtime_error("request validation failed"), problems_(std::move(problems)) {}
  const std::vector<Problem>& problems() const { return problems_; }
  Json detail() const;

 private:
  std::vector<Problem> problems_;
};

// What a JSON request body may hold. Bodies nested deeper than
// kMaxJsonDepth (api/json.h) are refused (422 "json_invalid"). No model has
// a tenth as many fields as kBodyLimits allows members, and no field takes
// a text that long (notes included), so an object or a text past them is
// refused (413) while the body is parsed, before it is kept.
inline constexpr JsonLimits kBodyLimits{
    .max_depth = kMaxJsonDepth, .max_members = 256, .max_string_bytes = 64u << 10};

// Record ids are positive 32-bit integers. A field or parameter named `id`
// or `..._id` read as an integer goes through to_id: a whole number that no
// row can have (past 32 bits, however long) reads as kNoSuchId, so the
// route answers what it answers for any unknown id instead of the database
// refusing the value.
inline constexpr long long kNoSuchId = -1;
bool is_id_name(std::string_view name);
std::optional<long long> to_id(const Json& v, const Json& loc, std::vector<Problem>& out);

// Converters from one JSON value. On failure they add a problem at `loc` and
// return nullopt. Usable for nested models and list items.
std::optional<std::string> to_text(const Json& v, const Json& loc, std::vector<Problem>& out);
std::optional<long long> to_integer(const Json& v, const Json& loc, std::vector<Problem>& out);
// A whole number of any size (and sign), clamped to lo..hi: where a value is
// clamped rather than refused, its size is no reason to refuse it. Only what
// is no whole number is a problem, as to_integer says it.
std::optional<long long> to_clamped_integer(const Json& v, const Json& loc, long long lo, long long hi,
                                            std::vector<Problem>& out);
std::optional<double> to_number(const Json& v, const Json& loc, std::vector<Problem>& out);
std::optional<Decimal> to_decimal(const Json& v, const Json& loc, std::vector<Problem>& out);
std::optional<bool> to_boolean(const Json& v, const Json& loc, std::vector<Problem>& out);
// A member of a stored-by-label enum; the message lists the labels.
std::optional<std::size_t> to_enum_index(const Json& v, const Json& loc,
                                         const std::vector<std::string_view>& labels,
                                         std::vector<Problem>& out);

// Body members other than `known` of the object at `base` ("extra_forbidden").
void refuse_extra(const Json& obj, const Json& base, const std::vector<std::string_view>& known,
                  std::vector<Problem>& out);
// Text limits in characters ("string_too_short" / "string_too_long").
void check_text_length(const std::string& value, const Json& loc, std::size_t min_len,
                       std::size_t max_len, std::vector<Problem>& out);

template <class T>
struct Convert;  // Convert<T>::from(json, loc, problems) -> optional<T>
template <> struct Convert<std::string> { static std::optional<std::string> from(const Json& v, const Json& l, std::vector<Problem>& o) { return to_text(v, l, o); } };
template <> struct Convert<long long> { static std::optional<long long> from(const Json& v, const Json& l, std::vector<Problem>& o) { return to_integer(v, l, o); } };
template <> struct Convert<int> {
  static std::optional<int> from(const Json& v, const Json& l, std::vector<Problem>& o);
};
template <> struct Convert<double> { static std::optional<double> from(const Json& v, const Json& l, std::vector<Problem>& o) { return to_number(v, l, o); } };
template <> struct Convert<Decimal> { static std::optional<Decimal> from(const Json& v, const Json& l, std::vector<Problem>& o) { return to_decimal(v, l, o); } };
template <> struct Convert<bool> { static std::optional<bool> from(const Json& v, const Json& l, std::vector<Problem>& o) { return to_boolean(v, l, o); } };
template <class E>
  requires std::is_enum_v<E>
struct Convert<E> {
  static std::optional<E> from(const Json& v, const Json& l, std::vector<Problem>& o) {
    std::vector<std::string_view> labels(EnumInfo<E>::names.begin(), EnumInfo<E>::names.end());
    if (auto i = to_enum_index(v, l, labels, o)) return static_cast<E>(*i);
    return std::nullopt;
  }
};

// A field's value by the shared rules; integers named as ids take the id
// rule (to_id).
template <class T>
std::optional<T> convert_named(const Json& v, const Json& loc, std::string_view name,
                               std::vector<Problem>& out) {
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>) {
    if (is_id_name(name)) {
      auto id = to_id(v, loc, out);
      return id ? std::optional<T>(static_cast<T>(*id)) : std::nullopt;
    }
  }
  return Convert<T>::from(v, loc, out);
}

class Input {
 public:
  explicit Input(Request& req) : req_(req) {}

  // ---- path
  long long path_int(std::string_view name);
  std::string path_str(std::string_view name) const { return req_.path_param(name); }

  // ---- query (values are always text; converted by the same rules)
  template <class T>
  std::optional<T> query(std::string_view name) {
    auto raw = req_.query_param(name);
    if (!raw) return std::nullopt;
    return convert<T>(Json(*raw), "query", name);
  }
  template <class T>
  T query_or(std::string_view name, T fallback) {
    auto v = query<T>(name);
    return v ? std::move(*v) : std::move(fallback);
  }
  // A whole number clamped to lo..hi (to_clamped_integer); not sent: nullopt.
  std::optional<long long> query_clamped(std::string_view name, long long lo, long long hi) {
    auto raw = req_.query_param(name);
    if (!raw) return std::nullopt;
    return to_clamped_integer(Json(*raw), loc("query", name), lo, hi, problems_);
  }
  template <class T>
  T query_required(std::string_view name) {
    auto raw = req_.query_param(name);
    if (!raw) {
      missing(loc("query", name), Json(nullptr));
      return T{};
    }
    auto v = convert<T>(Json(*raw), "query", name);
    return v ? std::move(*v) : T{};
  }

  // ---- body: one JSON object. Reading it the first time decodes it; a body
  // that is not well-formed JSON answers 422 "json_invalid" at once.
  // True when a body object is there to read fields from (a missing or
  // non-object body has been recorded as a problem).
  bool body_object();
  // For models whose whole body is optional: true when a body was sent.
  bool has_body();
  // The field's raw value, or nullptr when missing (or no body object).
  const Json* raw(std::string_view name);

  template <class T>
  T required(std::string_view name) {
    const Json* v = raw(name);
    if (!body_object()) return T{};
    if (!v) {
      missing(loc("body", name), *body_);
      return T{};
    }
    auto out = convert<T>(*v, "body", name);
    return out ? std::move(*out) : T{};
  }
  template <class T>
  std::optional<T> optional(std::string_view name) {
    const Json* v = raw(name);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(*v, "body", name);
  }
  template <class T>
  T value_or(std::string_view name, T fallback) {
    const Json* v = raw(name);
    if (!v) return fallback;
    auto out = convert<T>(*v, "body", name);
    return out ? std::move(*out) : std::move(fallback);
  }
  // Refuses body members other than `known` ("extra_forbidden").
  void forbid_extra(std::initializer_list<std::string_view> known);

  // Text limits of a model's field ("string_too_short" / "string_too_long").
  void check_length(std::string_view name, const std::string& value, std::size_t min_len,
                    std::size_t max_len);

  void add(Problem p) { problems_.push_back(std::move(p)); }
  void missing(Json at, Json input);
  std::vector<Problem>& problems() { return problems_; }
  bool ok() const { return problems_.empty(); }
  // Throws ValidationError when any problem was found.
  void finish();

  static Json loc(std::string_view where, std::string_view name) {
    return Json::array({std::string(where), std::string(name)});
  }
  // A value of a field or parameter by the shared rules, ids included.
  template <class T>
  std::optional<T> convert(const Json& v, std::string_view where, std::string_view name) {
    return convert_named<T>(v, loc(where, name), name, problems_);
  }
  Request& request() { return req_; }

 private:
  void load_body();

  Request& req_;
  std::vector<Problem> problems_;
  bool body_loaded_ = false;
  bool body_reported_ = false;
  const Json* body_ = nullptr;  // owned by the request's memo
};

// A body field that takes `fallback` when the key is absent but stays null
// when sent as null.
template <class T>
std::optional<T> defaulted_nullable(Input& in, std::string_view name, T fallback) {
  const Json* v = in.raw(name);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  return in.convert<T>(*v, "body", name);
}

// The request's JSON body, decoded once per request; nullptr when no JSON
// body was sent (empty, or not a JSON media type). Throws ValidationError
// ("json_invalid") for malformed JSON.
const Json* json_body(Request& req);

}  // namespace corvance::api
