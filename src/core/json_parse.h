#pragma once
// JSON text from outside, parsed in time linear in its size. nlohmann's own
// parser looks every key of an insertion-ordered object up member by member
// (to keep the last of a repeated key), so one object of many thousands of
// keys costs seconds; this builder gives the same value but finds repeated
// keys through a hash index once an object grows wide. Optional limits
// refuse, while parsing, an object or a text larger than the caller takes,
// before it is kept.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_nesting.h"

namespace corvance {

struct JsonLimits {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_members = SIZE_MAX;       // in any one object
  std::size_t max_string_bytes = SIZE_MAX;  // of any one text, keys included
  std::size_t max_values = SIZE_MAX;        // in the whole text, containers included
};

// Nesting past the limit; `at` is the offset of the bracket that opens it.
class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t at) : std::runtime_error("JSON nested too deep"), at_(at) {}
  std::size_t at() const { return at_; }

 private:
  std::size_t at_;
};

// An object with more members, a text longer, or a whole with more values
// than the limits allow.
class JsonTooLarge : public std::runtime_error {
 public:
  enum class Kind { members, string, values };
  JsonTooLarge(Kind kind, std::size_t limit)
      : std::runtime_error(kind == Kind::members  ? "JSON object has too many members"
                           : kind == Kind::string ? "JSON text too long"
                                                  : "JSON holds too many values"),
        kind_(kind),
        limit_(limit) {}
  Kind kind() const noexcept { return kind_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  Kind kind_;
  std::size_t limit_;
};

// The value `text` holds. JsonTooDeep or JsonTooLarge past the limits;
// nlohmann's parse_error (or out_of_range, for a number past a double) for
// text that is not JSON.
nlohmann::ordered_json parse_json_text(std::string_view text, const JsonLimits& limits = {});

}  // namespace corvance
