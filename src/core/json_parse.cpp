/*
 * Builds a JSON value from parser events instead of letting the library assemble it. A depth scan
 * runs first, then sax_parse drives the builder, which keeps a stack of open containers and puts
 * each new value into the innermost one. Limits are checked as values arrive, and going past one
 * throws out of the parse, so the caller gets no partial result.
 */
#include "core/json_parse.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvance {

namespace {

using J = nlohmann::ordered_json;

class Builder {
 public:
  using string_t = J::string_t;
  using object_t = J::object_t;
  using Members = object_t::Container;

  Builder(J& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(J::number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) {
    check_length(v);
    return put(J(std::move(v)));
  }
  bool binary(J::binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back({place(J(J::value_t::object)), {}});
    return true;
  }
  bool key(string_t& k) {
    check_length(k);
    Frame& f = stack_.back();
    // The members as the vector they are (ordered_map hides its indexing).
    auto& obj = static_cast<Members&>(f.value->get_ref<object_t&>());
    // Looked up before the member limit is tested, so a repeated key is accepted even in a full
    // object.
    if (const std::size_t i = find(f, obj, k); i != npos) {
      pending_ = &obj[i].second;  // a repeated key: its last value wins, in its first place
      return true;
    }
    if (obj.size() >= limits_.max_members) throw JsonTooLarge(JsonTooLarge::Kind::members, limits_.max_members);
    // An empty index means the object is still narrow; once built, it must gain each new key here,
    // before k is moved away below.
    if (!f.index.empty()) f.index.emplace(k, obj.size());
    obj.emplace_back(std::move(k), J());
    pending_ = &obj.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({place(J(J::value_t::array)), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Exception is the concrete library type, so throwing e by value keeps it whole.
    throw e;
  }

 private:
  static constexpr std::size_t npos = SIZE_MAX;
  // Objects up to this size are searched in place; wider ones get an index.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    // Points into the parent container. It stays valid because a parent gains no element while a
    // child is open, and end_object or end_array pops the frame before the parent can grow.
    J* value;
    std::unordered_map<string_t, std::size_t> index;  // key -> position, once wide
  };

  std::size_t find(Frame& f, const Members& obj, const string_t& k) {
    if (obj.size() < kIndexFrom) {
      for (std::size_t i = 0; i < obj.size(); ++i)
        if (obj[i].first == k) return i;
      return npos;
    }
    // Built once, on the first lookup that finds 16 members; after that each lookup is a single
    // hash probe.
    if (f.index.empty())
      for (std::size_t i = 0; i < obj.size(); ++i) f.index.emplace(obj[i].first, i);
    auto it = f.index.find(k);
    return it == f.index.end() ? npos : it->second;
  }

  void check_length(const string_t& s) const {
    if (s.size() > limits_.max_string_bytes) throw JsonTooLarge(JsonTooLarge::Kind::string, limits_.max_string_bytes);
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  J* place(J&& v) {
    // Containers count, keys don't: [1,2] is three values. The value of a repeated key counts
    // again although it replaces the earlier one.
    if (++values_ > limits_.max_values) throw JsonTooLarge(JsonTooLarge::Kind::values, limits_.max_values);
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back().value;
    if (top->is_array()) {
      auto& arr = top->get_ref<J::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  J& root_;
  const JsonLimits& limits_;
  std::vector<Frame> stack_;
  // Slot of the latest key in the open object; key() sets it before the value's event arrives, and
  // place() fills it.
  J* pending_ = nullptr;
  std::size_t values_ = 0;
};

}  // namespace

J parse_json_text(std::string_view text, const JsonLimits& limits) {
  // Walking, copying or freeing a parsed value recurses once per level, so
  // depth is refused before anything is built.
  if (auto at = nesting_past(text, limits.max_depth)) throw JsonTooDeep(*at);
  J out;
  Builder builder(out, limits);
  J::sax_parse(text, &builder);
  return out;
}

}  // namespace corvance
