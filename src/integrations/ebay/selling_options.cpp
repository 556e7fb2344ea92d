#include "integrations/ebay/selling_options.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_nesting.h"
#include "integrations/ebay/common.h"

namespace corvance::ebay_options {

void HeldText::append(std::string_view s) {
  const std::size_t need = text_.size() + s.size();
  if (need > text_.capacity()) {
    const std::size_t next = std::max({need, 2 * text_.capacity(), std::size_t{64} << 10});
    // While it is copied, the old block is held beside the new.
    const std::uint64_t peak = std::uint64_t{next} + text_.capacity();
    if (peak > held_) {
      if (hold_) hold_(peak - held_);
      held_ = peak;
    }
    text_.reserve(next);
  }
  text_ += s;
}

namespace {

using J = nlohmann::ordered_json;

// JSON text as an answer writes it.
std::string dumped(const J& v) { return v.dump(-1, ' ', false, J::error_handler_t::replace); }

// Walks a reply's events keeping only the list's records' two texts; every
// other value is passed over as it is read.
class Picker {
 public:
  Picker(std::string_view list, std::string_view id_key, HeldText& out)
      : list_(list), id_key_(id_key), out_(out), mark_(out.size()) {}

  bool null() { return scalar("null", std::string()); }
  bool boolean(bool v) { return scalar(v ? "true" : "false", std::nullopt); }
  bool number_integer(J::number_integer_t v) { return scalar(dumped(J(v)), std::nullopt); }
  bool number_unsigned(J::number_unsigned_t v) { return scalar(dumped(J(v)), std::nullopt); }
  bool number_float(J::number_float_t v, const std::string&) { return scalar(dumped(J(v)), std::nullopt); }
  bool string(std::string& v) { return scalar(dumped(J(v)), v); }
  bool binary(J::binary_t&) { return scalar("null", std::string()); }  // never from text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::root: next_ = k == list_ ? Next::list : Next::none; break;
      case Kind::record: next_ = k == id_key_ ? Next::id : k == "name" ? Next::name : Next::none; break;
      case Kind::copy:
        if (!top.first) *copying_ += ',';
        top.first = false;
        *copying_ += dumped(J(k));
        *copying_ += ':';
        break;
      case Kind::list:
      case Kind::passed: break;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // What an open value is: the reply itself, the list, one of its records,
  // an id or name of another shape than text being copied as its JSON, or
  // anything else, passed over.
  enum class Kind { root, list, record, copy, passed };
  // What the value after a key is to the picker.
  enum class Next { none, list, id, name };
  // What a value about to begin is, from where it stands.
  enum class Role { root, list, record, id, name, copied, passed };
  struct Frame {
    Kind kind;
    bool object;
    bool first = true;  // a copied container, before its first member
  };

  Role role() const {
    if (stack_.empty()) return seen_root_ ? Role::passed : Role::root;
    switch (stack_.back().kind) {
      case Kind::root: return next_ == Next::list ? Role::list : Role::passed;
      case Kind::list: return Role::record;
      case Kind::record: return next_ == Next::id ? Role::id : next_ == Next::name ? Role::name : Role::passed;
      case Kind::copy: return Role::copied;
      case Kind::passed: return Role::passed;
    }
    return Role::passed;
  }

  // A member of a copied container: its comma, in an array.
  void copied_member() {
    Frame& top = stack_.back();
    if (top.object) return;  // its key wrote it
    if (!top.first) *copying_ += ',';
    top.first = false;
  }

  // `json`: the value's JSON form; `text`: its form as text where that is
  // not its JSON (a string as it is, null as nothing).
  bool scalar(const std::string& json, const std::optional<std::string>& text) {
    const Role r = role();
    seen_root_ = true;
    next_ = Next::none;
    switch (r) {
      case Role::list: out_.cut_to(mark_); break;  // not an array: no records
      case Role::record: record(std::string(), std::string()); break;
      case Role::id: id_ = text.value_or(json); break;
      case Role::name: name_ = text.value_or(json); break;
      case Role::copied:
        copied_member();
        *copying_ += json;
        break;
      case Role::root:
      case Role::passed: break;
    }
    return true;
  }

  bool open(bool object) {
    const Role r = role();
    seen_root_ = true;
    next_ = Next::none;
    Kind kind = Kind::passed;
    switch (r) {
      case Role::root: kind = object ? Kind::root : Kind::passed; break;
      case Role::list:
        // The last member of that name is the one a document keeps.
        out_.cut_to(mark_);
        kind = object ? Kind::passed : Kind::list;
        break;
      case Role::record:
        if (object) {
          id_.clear();
          name_.clear();
          kind = Kind::record;
        } else {
          record(std::string(), std::string());
        }
        break;
      case Role::id:
      case Role::name:
        copying_ = r == Role::id ? &id_ : &name_;
        copying_->clear();
        *copying_ += object ? '{' : '[';
        kind = Kind::copy;
        break;
      case Role::copied:
        copied_member();
        *copying_ += object ? '{' : '[';
        kind = Kind::copy;
        break;
      case Role::passed: break;
    }
    stack_.push_back(Frame{.kind = kind, .object = object});
    return true;
  }

  bool close() {
    const Frame f = stack_.back();
    stack_.pop_back();
    next_ = Next::none;
    if (f.kind == Kind::copy) *copying_ += f.object ? '}' : ']';
    if (f.kind == Kind::record) record(id_, name_);
    return true;
  }

  void record(const std::string& id, const std::string& name) {
    std::string one = out_.size() > mark_ ? ",{\"id\":" : "{\"id\":";
    one += dumped(J(id));
    one += ",\"name\":";
    one += dumped(J(name));
    one += '}';
    out_.append(one);
  }

  std::string_view list_, id_key_;
  HeldText& out_;
  const std::size_t mark_;  // where this list's records begin in `out_`
  std::vector<Frame> stack_;
  Next next_ = Next::none;
  bool seen_root_ = false;
  std::string id_, name_;
  std::string* copying_ = nullptr;
};

}  // namespace

void append_options(std::string_view reply, std::string_view list, std::string_view id_key, HeldText& out) {
  if (reply.empty()) return;
  // The reply's own words would quote whatever eBay sent: the reason is
  // told in a few words instead.
  if (nesting_past(reply, kMaxJsonDepth))
    throw ebay_common::ReplyError("eBay's answer could not be read: its JSON nests too deep.");
  const std::size_t mark = out.size();
  Picker picker(list, id_key, out);
  try {
    J::sax_parse(reply, &picker);
  } catch (const J::out_of_range&) {
    out.cut_to(mark);
    throw ebay_common::ReplyError("eBay's answer could not be read: it holds a number out of range.");
  } catch (const J::exception&) {
    out.cut_to(mark);
    throw ebay_common::ReplyError("eBay's answer could not be read: it is not JSON.");
  }
}

}  // namespace corvance::ebay_options
