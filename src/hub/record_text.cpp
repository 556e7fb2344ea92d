#include "hub/record_text.h"

#include <cstddef>
#include <vector>

#include "api/json.h"

namespace corvance::hub_console {

namespace {

using api::Json;

// Prints each value as nlohmann's parser hands it over (the same reader
// stored_json() builds its value with), so numbers and text read the same.
class Printer {
 public:
  using string_t = Json::string_t;

  // `members`: the root must be an object, printed as its members (see
  // store_members) but those named in `own`.
  Printer(std::string& out, bool members, const std::vector<std::string_view>& own)
      : out_(out), members_(members), own_(own) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return scalar(api::dump_json(Json(v))); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(api::dump_json(Json(v))); }
  bool number_float(Json::number_float_t v, const string_t&) { return scalar(api::dump_json(Json(v))); }
  bool string(string_t& v) { return scalar(api::dump_json(Json(std::move(v)))); }
  bool binary(Json::binary_t&) { return false; }  // no JSON text holds one

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (members_ && frames_.size() == 1) {
      for (std::string_view name : own_)
        if (k == name) {
          muted_at_ = 1;  // this member's value is left out
          return true;
        }
      put(",");
    } else if (f.any) {
      put(",");
    }
    f.any = true;
    put(api::dump_json(Json(std::move(k))));
    put(":");
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    bool any = false;  // has a member or an element yet
  };

  void put(std::string_view text) {
    if (!muted_at_) out_.append(text);
  }
  // Before a value: the comma between the elements of an array.
  void before() {
    if (frames_.empty() || frames_.back().object) return;
    if (frames_.back().any) put(",");
    frames_.back().any = true;
  }
  // After a value: a left-out member's value is over once the depth it
  // began at is reached again.
  void after() {
    if (muted_at_ && frames_.size() == muted_at_) muted_at_ = 0;
  }
  bool scalar(std::string_view text) {
    if (members_ && frames_.empty()) return false;  // the record is no object
    before();
    put(text);
    after();
    return true;
  }
  bool open(bool object) {
    if (members_ && frames_.empty()) {
      if (!object) return false;
      frames_.push_back({.object = true});
      return true;
    }
    before();
    put(object ? "{" : "[");
    frames_.push_back({.object = object});
    return true;
  }
  bool close(char bracket) {
    frames_.pop_back();
    if (members_ && frames_.empty()) return true;
    put(std::string_view(&bracket, 1));
    after();
    return true;
  }

  std::string& out_;
  const bool members_;
  const std::vector<std::string_view>& own_;
  std::vector<Frame> frames_;
  std::size_t muted_at_ = 0;  // the depth of a left-out member, or 0
};

std::optional<std::string> print(std::string_view text, bool members, const std::vector<std::string_view>& own) {
  // As stored_json(): too deep a value reads as none (printing it would
  // recurse no deeper here, but it must answer the same).
  if (nesting_past(text, kMaxJsonDepth)) return std::nullopt;
  std::string out;
  Printer printer(out, members, own);
  if (!Json::sax_parse(text, &printer)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> store_members(std::string_view text, const std::vector<std::string_view>& own) {
  return print(text, true, own);
}

std::optional<std::string> compact_json(std::string_view text) { static const std::vector<std::string_view> none;
  return print(text, false, none); }

}  // namespace corvance::hub_console
