/*
 * Converts loosely typed JSON, query and path values into C++ types, recording a Problem for each
 * refusal instead of stopping at the first. The converters share one contract: they return a
 * value, or append to `out` and return nullopt. Input feeds them path parameters, query texts and
 * body fields, and collects everything in problems_ until finish() throws. The body is decoded
 * lazily by json_body, which keeps the result on the request so that several Input objects can
 * share it. Malformed or oversized JSON is the exception to collecting: it throws at once.
 */
#include "api/validation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/encoding.h"
#include "core/errors.h"

namespace corvance::api {

namespace {

// The null default for `ctx` is what detail() tests to leave the "ctx" key out of the answer.
Problem problem(std::string type, const Json& loc, std::string msg, const Json& input,
                Json ctx = nullptr) {
  return Problem{std::move(type), loc, std::move(msg), input, std::move(ctx)};
}

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes
// above 0x7F are where char is signed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An optionally signed run of decimal digits, nothing else.
std::optional<long long> parse_whole(std::string_view s, bool& too_big) {
  // Set only when the text is well formed but does not fit 64 bits. Callers use it to tell "12x"
  // (nullopt, false) from "99999999999999999999" (nullopt, true).
  too_big = false;
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  // std::from_chars accepts a leading '-' but not a '+', so only the plus is skipped. The digit
  // loop above has already refused a second sign such as "+-5".
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    too_big = true;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A character filter, not a parser: "1-2" passes. It keeps out words such as "inf" and "nan",
// which std::from_chars would read as doubles, so a real parse must still follow.
bool looks_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E'))
      return false;
  return true;
}

// Counts each byte that is not a continuation byte (10xxxxxx). "é" is C3 A9, two bytes, and counts
// as one. The count is right only for valid UTF-8, which to_text checks.
std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The longest prefix of `s` of at most `max` bytes that ends on a whole
// UTF-8 character.
std::string utf8_prefix(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte cut off. While it is a continuation byte the cut lies inside a
  // character, so it moves back: for "aé" (61 C3 A9) and max 2, s[2] is A9, end becomes 1 and "a"
  // is kept.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// What a problem echoes of the input: the value itself when short, else the
// start of its text. An answer never carries a whole large body back.
constexpr std::size_t kEchoLimit = 256;
Json echo(const Json& input) {
  if (input.is_string()) {
    const auto& s = input.get_ref<const std::string&>();
    return s.size() <= kEchoLimit ? input : Json(utf8_prefix(s, kEchoLimit));
  }
  if (!input.is_structured()) return input;
  // An array or object is measured by its dumped text. Past the limit the echo becomes a string
  // holding the start of that text, so its JSON type changes.
  std::string text = dump_json(input);
  return text.size() <= kEchoLimit ? input : Json(utf8_prefix(text, kEchoLimit));
}

}  // namespace

// Shortening happens here, while the answer is built; problems() still holds the inputs in full.
Json ValidationError::detail() const {
  Json list = Json::array();
  for (const auto& p : problems_) {
    Json e = Json::object();
    e["type"] = p.type;
    e["loc"] = p.loc;
    e["msg"] = p.msg;
    e["input"] = echo(p.input);
    if (!p.ctx.is_null()) e["ctx"] = p.ctx;
    list.push_back(std::move(e));
  }
  return list;
}

// Never coerces: a number or boolean is refused rather than turned into text. The string is
// returned untrimmed.
std::optional<std::string> to_text(const Json& v, const Json& loc, std::vector<Problem>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The database can hold neither; a NUL would otherwise cut the text
    // short without a word.
    if (s.find('\0') != std::string::npos) {
      out.push_back(problem("string_nul", loc, "Text may not contain a NUL character", v));
      return std::nullopt;
    }
    if (!security::valid_utf8(s)) {
      out.push_back(problem("string_unicode", loc,
                            "Input should be a valid string, unable to parse raw data as a unicode string",
                            v));
      return std::nullopt;
    }
    return s;
  }
  out.push_back(problem("string_type", loc, "Input should be a valid string", v));
  return std::nullopt;
}

std::optional<long long> to_integer(const Json& v, const Json& loc, std::vector<Problem>& out) {
  if (v.is_number_integer()) {
    // is_number_integer() is also true for unsigned values, so those above the signed maximum must
    // be caught before get<long long>() would wrap them to negative numbers.
    if (v.is_number_unsigned() &&
        v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      out.push_back(problem("int_parsing_size", loc,
                            "Unable to parse input string as an integer, exceeded maximum size", v));
      return std::nullopt;
    }
    return v.get<long long>();
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound sits just under 2^63 (about 9.223e18), because casting a double outside the range
    // of long long is undefined. 3.0 gives 3, while 3.5 is refused.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return static_cast<long long>(d);
    out.push_back(problem("int_from_float", loc,
                          "Input should be a valid integer, got a number with a fractional part", v));
    return std::nullopt;
  }
  if (v.is_string()) {
    bool too_big = false;
    if (auto n = parse_whole(trim(v.get_ref<const std::string&>()), too_big)) return n;
    if (too_big)
      out.push_back(problem("int_parsing_size", loc,
                            "Unable to parse input string as an integer, exceeded maximum size", v));
    else
      out.push_back(problem("int_parsing", loc,
                            "Input should be a valid integer, unable to parse string as an integer", v));
    return std::nullopt;
  }
  out.push_back(problem("int_type", loc, "Input should be a valid integer", v));
  return std::nullopt;
}

// Takes the oversized cases itself, since to_integer would refuse them, and leaves the rest to it.
// With lo 1 and hi 100, "99999999999999999999" gives 100 and "-7" gives 1. std::clamp requires lo
// <= hi, so callers must keep that order.
std::optional<long long> to_clamped_integer(const Json& v, const Json& loc, long long lo, long long hi,
                                            std::vector<Problem>& out) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  auto within = [&](long long n) { return std::clamp(n, lo, hi); };
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    return within(u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Whole however large: past 64 bits it lies past either end.
    if (std::isfinite(d) && d == std::floor(d)) {
      if (d >= 9.2e18) return within(kMax);
      if (d <= -9.2e18) return within(kMin);
      return within(static_cast<long long>(d));
    }
  }
  if (v.is_string()) {
    const std::string_view s = trim(v.get_ref<const std::string&>());
    bool too_big = false;
    if (auto n = parse_whole(s, too_big)) return within(*n);
    // A run of digits too long for 64 bits: its sign says which end.
    if (too_big) return within(s[0] == '-' ? kMin : kMax);
  }
  // Reached by negative integers, booleans, fractions, texts that are no whole number and other
  // types. to_integer either yields a value to clamp or records the problem.
  auto n = to_integer(v, loc, out);
  return n ? std::optional<long long>(within(*n)) : std::nullopt;
}

// The size test means a bare "_id" does not count as an id name.
bool is_id_name(std::string_view name) {
  return name == "id" || (name.size() > 3 && name.substr(name.size() - 3) == "_id");
}

// A successful result always fits 32 bits, and convert_named relies on that when it casts to int.
// Out-of-range whole numbers give kNoSuchId without a problem: 2147483648 reads as -1. Zero and
// negative values within range pass unchanged.
std::optional<long long> to_id(const Json& v, const Json& loc, std::vector<Problem>& out) {
  auto fits = [](long long n) {
    return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
  };
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Compared as unsigned first, because a value above the signed 64-bit maximum would wrap in
    // the get<long long>() below and could land back in range.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > 0x7fffffffULL) return kNoSuchId;
    long long n = v.get<long long>();
    return fits(n) ? n : kNoSuchId;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d)) return std::fabs(d) < 2147483648.0 ? static_cast<long long>(d) : kNoSuchId;
  }
  if (v.is_string()) {
    bool too_big = false;
    if (auto n = parse_whole(trim(v.get_ref<const std::string&>()), too_big)) return fits(*n) ? *n : kNoSuchId;
    if (too_big) return kNoSuchId;
  }
  // What is left is a boolean, a fraction, an unparsable text or another type. Only a boolean
  // succeeds here, as 0 or 1; the others get to_integer's problem.
  return to_integer(v, loc, out);
}

// Narrows in a second step, so a value such as 3000000000 passes to_integer and is then refused
// here. Only one problem is recorded either way.
std::optional<int> Convert<int>::from(const Json& v, const Json& l, std::vector<Problem>& o) {
  auto n = to_integer(v, l, o);
  if (!n) return std::nullopt;
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    o.push_back(problem("int_parsing_size", l,
                        "Unable to parse input string as an integer, exceeded maximum size", v));
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

std::optional<double> to_number(const Json& v, const Json& loc, std::vector<Problem>& out) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string_view s = trim(v.get_ref<const std::string&>());
    double d = 0;
    if (looks_numeric(s)) {
      // The plus is skipped because std::from_chars does not take one. The end-pointer test below
      // refuses trailing characters, as in "1-2", and the error code refuses values out of range,
      // such as "1e999".
      const char* first = s.data() + (s[0] == '+' ? 1 : 0);
      auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), d);
      if (ec == std::errc() && ptr == s.data() + s.size()) return d;
    }
    out.push_back(problem("float_parsing", loc,
                          "Input should be a valid number, unable to parse string as a number", v));
    return std::nullopt;
  }
  out.push_back(problem("float_type", loc, "Input should be a valid number", v));
  return std::nullopt;
}

// A non-finite double or an unparsable text falls through to "decimal_parsing" at the end. Other
// types, booleans included, get "decimal_type"; this differs from to_number, which takes true as
// 1.
std::optional<Decimal> to_decimal(const Json& v, const Json& loc, std::vector<Problem>& out) {
  if (v.is_number_unsigned()) return Decimal(v.get<unsigned long long>());
  if (v.is_number_integer()) return Decimal(v.get<long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return Decimal::from_double(d);
  } else if (v.is_string()) {
    std::string_view s = trim(v.get_ref<const std::string&>());
    Decimal d;
    if (looks_numeric(s) && Decimal::try_parse(s, d)) return d;
  } else {
    out.push_back(problem("decimal_type", loc,
                          "Decimal input should be an integer, float, string or Decimal object", v));
    return std::nullopt;
  }
  out.push_back(problem("decimal_parsing", loc, "Input should be a valid decimal", v));
  return std::nullopt;
}

// Numbers other than 0 and 1 and unknown words fall through to "bool_parsing". Text is lowercased
// but not trimmed, so "YES" is true and " yes" is refused.
std::optional<bool> to_boolean(const Json& v, const Json& loc, std::vector<Problem>& out) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    double d = v.get<double>();
    if (d == 0) return false;
    if (d == 1) return true;
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* yes[] = {"1", "on", "t", "true", "y", "yes"};
    static const char* no[] = {"0", "off", "f", "false", "n", "no"};
    for (const char* w : yes)
      if (s == w) return true;
    for (const char* w : no)
      if (s == w) return false;
  } else {
    out.push_back(problem("bool_type", loc, "Input should be a valid boolean", v));
    return std::nullopt;
  }
  out.push_back(problem("bool_parsing", loc,
                        "Input should be a valid boolean, unable to interpret input", v));
  return std::nullopt;
}

// Labels match exactly, case included. Convert<E> casts the returned index straight to the enum,
// so the labels must be in the order of the enumerators' values.
std::optional<std::size_t> to_enum_index(const Json& v, const Json& loc,
                                         const std::vector<std::string_view>& labels,
                                         std::vector<Problem>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (labels[i] == s) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Builds a readable list: three labels a, b and c give "'a', 'b' or 'c'".
    if (i > 0) expected += i + 1 == labels.size() ? " or " : ", ";
    expected += "'" + std::string(labels[i]) + "'";
  }
  out.push_back(problem("enum", loc, "Input should be " + expected, v,
                        Json{{"expected", expected}}));
  return std::nullopt;
}

// ---------------------------------------------------------------- body

namespace {

// Parameters after ';' are dropped and case is ignored, so "Application/vnd.api+JSON;
// charset=utf-8" is accepted. "text/json" is not, since the type must be application.
bool is_json_media_type(std::string_view content_type) {
  std::string_view t = trim(content_type.substr(0, content_type.find(';')));
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("application/", 0) != 0) return false;
  // 12 is the length of "application/". The view points into `lower`, which must stay alive while
  // `sub` is used.
  std::string_view sub = std::string_view(lower).substr(12);
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

}  // namespace

namespace {

// is_json = false is a remembered answer too: the body was looked at and is not JSON. It also
// keeps that case apart from a body that is the JSON value null.
struct BodyMemo {
  bool is_json = false;
  Json value;
};

}  // namespace

const Json* json_body(Request& req) {
  if (req.body_memo) {
    // The memo is cast back without a check, so body_memo must hold nothing but a BodyMemo.
    auto* m = static_cast<BodyMemo*>(req.body_memo.get());
    return m->is_json ? &m->value : nullptr;
  }
  auto memo = std::make_shared<BodyMemo>();
  if (!req.body.empty() && is_json_media_type(req.headers.get("Content-Type"))) {
    auto invalid = [](long long at, const char* why) {
      return ValidationError({problem("json_invalid", Json::array({"body", at}), "JSON decode error",
                                      Json::object(), Json{{"error", why}})});
    };
    try {
      memo->value = parse_json(req.body, kBodyLimits);
      memo->is_json = true;
    } catch (const JsonTooDeep& e) {
      // Refused before parsing: copying or echoing such a value recurses
      // once per level.
      throw invalid(static_cast<long long>(e.at()), "Nesting too deep");
    } catch (const JsonTooLarge& e) {
      throw HttpError(413, e.kind() == JsonTooLarge::Kind::members
                               ? "An object in the request has more than " + std::to_string(e.limit()) +
                                     " members; no request takes that many."
                               : "A text in the request is longer than " + std::to_string(e.limit()) +
                                     " bytes; no field takes that much.");
    } catch (const Json::parse_error& e) {
      // The library counts bytes from 1 and the reported location counts from 0, hence the minus
      // one. This handler must come before the one for Json::exception, its base class, which
      // would otherwise catch parse errors too.
      throw invalid(e.byte > 0 ? static_cast<long long>(e.byte) - 1 : 0, "Invalid JSON");
    } catch (const Json::exception&) {
      // A number past what a double holds (1e309) and the like.
      throw invalid(0, "Number out of range");
    }
  }
  // Stored only after decoding succeeded or was not needed; a throw above leaves no memo. The
  // request now shares ownership, which keeps the returned pointer valid after `memo` goes out of
  // scope.
  req.body_memo = memo;
  return memo->is_json ? &memo->value : nullptr;
}

// Path values are text, so the parameter is wrapped as a JSON string to use to_id's text rules. On
// failure kNoSuchId is a mere placeholder beside the recorded problem, so finish() must run before
// the id is used.
long long Input::path_int(std::string_view name) {
  const std::string& raw = req_.path_param(name);
  auto v = to_id(Json(raw), loc("path", name), problems_);
  return v.value_or(kNoSuchId);
}

// A null body_ is a valid outcome (no JSON sent), so a separate flag records that loading has been
// tried.
void Input::load_body() {
  if (body_loaded_) return;
  body_loaded_ = true;
  body_ = json_body(req_);
}

// A non-empty body that is not JSON still counts as sent, so a model with an optional body goes on
// to report it rather than treat it as absent.
bool Input::has_body() {
  load_body();
  return body_ != nullptr || !req_.body.empty();
}

bool Input::body_object() {
  load_body();
  if (body_ && body_->is_object()) return true;
  // Every field read comes through here, so the flag limits a bad body to one problem instead of
  // one per field. The three cases are JSON of another type, a body not sent as JSON, and no body
  // at all.
  if (!body_reported_) {
    body_reported_ = true;
    if (body_)
      add(problem("model_attributes_type", Json::array({"body"}),
                  "Input should be a valid dictionary or object to extract fields from", *body_));
    else if (!req_.body.empty())
      add(problem("model_attributes_type", Json::array({"body"}),
                  "Input should be a valid dictionary or object to extract fields from", req_.body));
    else
      missing(Json::array({"body"}), nullptr);
  }
  return false;
}

// nullptr means the key is absent; a field sent as null gives a pointer to a JSON null.
// optional(), value_or() and defaulted_nullable() depend on that difference.
const Json* Input::raw(std::string_view name) {
  if (!body_object()) return nullptr;
  auto it = body_->find(std::string(name));
  return it == body_->end() ? nullptr : &*it;
}

void refuse_extra(const Json& obj, const Json& base, const std::vector<std::string_view>& known,
                  std::vector<Problem>& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (auto k : known) ok = ok || k == it.key();
    if (!ok) {
      // Each problem gets its own copy of `base`, so one member's name does not end up in the next
      // one's location.
      Json at = base;
      at.push_back(it.key());
      out.push_back(problem("extra_forbidden", at, "Extra inputs are not permitted", it.value()));
    }
  }
}

// Both limits are inclusive and count characters, not bytes. At most one problem is added per
// call.
void check_text_length(const std::string& value, const Json& loc, std::size_t min_len,
                       std::size_t max_len, std::vector<Problem>& out) {
  std::size_t n = utf8_length(value);
  auto plural = [](std::size_t k) { return k == 1 ? "" : "s"; };
  if (n < min_len)
    out.push_back(problem("string_too_short", loc,
                          "String should have at least " + std::to_string(min_len) + " character" +
                              plural(min_len),
                          value, Json{{"min_length", min_len}}));
  else if (n > max_len)
    out.push_back(problem("string_too_long", loc,
                          "String should have at most " + std::to_string(max_len) + " character" +
                              plural(max_len),
                          value, Json{{"max_length", max_len}}));
}

// Returns quietly without a body object because body_object() has already recorded that problem.
void Input::forbid_extra(std::initializer_list<std::string_view> known) {
  if (!body_object()) return;
  refuse_extra(*body_, Json::array({"body"}), std::vector<std::string_view>(known), problems_);
}

void Input::check_length(std::string_view name, const std::string& value, std::size_t min_len,
                         std::size_t max_len) {
  check_text_length(value, loc("body", name), min_len, max_len, problems_);
}

void Input::missing(Json at, Json input) {
  add(problem("missing", at, "Field required", input));
}

void Input::finish() {
  if (!problems_.empty()) throw ValidationError(problems_);
}

}  // namespace corvance::api
