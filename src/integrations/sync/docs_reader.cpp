#include "integrations/sync/docs_reader.h"

#include <charconv>

namespace corvance::sync {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value as nlohmann's own parser would, but for each document's
// data, which goes out as text: a document's data only passes on to the
// database, so building it as a value and printing it again would be work
// for nothing. The same parser and the same rules as for any JSON, so what
// one refuses the other does too.
class Reader : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(DocsText& out) : out_(out) {}

  bool null() override { return capturing() ? write("null") : add(nullptr); }
  bool boolean(bool v) override { return capturing() ? write(v ? "true" : "false") : add(v); }
  bool number_integer(number_integer_t v) override {
    if (!capturing()) return add(v);
    zero_ = v == 0;
    return write(digits(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!capturing()) return add(v);
    zero_ = v == 0;
    return write(digits(v));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    if (!capturing()) return add(v);
    zero_ = v == 0;
    return write(raw);
  }
  bool string(string_t& v) override {
    if (!capturing()) return add(std::move(v));
    separate();
    quote(v);
    return done();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open('{', Json::object()); }
  bool start_array(std::size_t) override { return open('[', Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (!kinds_.empty()) {
      if (!first_.back()) text_ += ',';
      first_.back() = false;
      quote(k);
      text_ += ':';
      return true;
    }
    // A document's data is written out, not built.
    capture_next_ = docs_ && stack_.size() == 3 && stack_[1] == docs_ && k == "data";
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  DocsText& out_;
  bool zero_ = false;  // the data being written is a scalar zero
  std::vector<Json*> stack_;  // the open containers being built
  std::string key_;           // of the next member of the innermost object
  Json* docs_ = nullptr;      // value["docs"] while it is the open array
  // The data being written out: its text, and per open container its kind
  // and whether it is still empty.
  bool capture_next_ = false;
  std::string text_;
  std::vector<char> kinds_;
  std::vector<bool> first_;
  char number_[32];

  bool capturing() const { return capture_next_ || !kinds_.empty(); }
  template <class T>
  std::string_view digits(T v) {
    const auto end = std::to_chars(number_, number_ + sizeof number_, v).ptr;
    return {number_, static_cast<std::size_t>(end - number_)};
  }
  // A parsed string is valid UTF-8: only quotes, backslashes and control
  // characters need escapes.
  void quote(const std::string& v) {
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      text_.append(v, from, i - from);
      from = i + 1;
      text_ += '\\';
      switch (c) {
        case '"': text_ += '"'; break;
        case '\\': text_ += '\\'; break;
        case '\n': text_ += 'n'; break;
        case '\r': text_ += 'r'; break;
        case '\t': text_ += 't'; break;
        case '\b': text_ += 'b'; break;
        case '\f': text_ += 'f'; break;
        default: text_.append("u00").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
      }
    }
    text_.append(v, from, std::string::npos);
    text_ += '"';
  }
  void finish() {
    const std::size_t doc = docs_->size() - 1;
    if (out_.data.size() <= doc) {
      out_.data.resize(doc + 1);
      out_.falsy.resize(doc + 1, true);
    }
    // A scalar zero sets zero_ just before; anything else leaves it false.
    out_.falsy[doc] = zero_ || text_ == "null" || text_ == "false" || text_ == "\"\"" || text_ == "[]" || text_ == "{}";
    out_.data[doc] = text_ == "null" ? std::nullopt : std::optional<std::string>(text_);
    text_.clear();
    zero_ = false;
  }
  // Before a value in an array: the comma.
  void separate() {
    if (kinds_.empty() || kinds_.back() != '[') return;
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
  // After a value: when it was the data itself, it is written.
  bool done() {
    if (capture_next_) {
      capture_next_ = false;
      finish();
    }
    return true;
  }
  bool write(std::string_view v) {
    separate();
    text_ += v;
    return done();
  }
  bool open(char kind, Json empty) {
    if (capturing()) {
      separate();
      text_ += kind;
      capture_next_ = false;
      kinds_.push_back(kind);
      first_.push_back(true);
      return true;
    }
    const bool docs = stack_.size() == 1 && key_ == "docs" && kind == '[';
    Json* made = place(std::move(empty));
    stack_.push_back(made);
    if (docs) {
      docs_ = made;
      out_.data.clear();
      out_.falsy.clear();
    }
    return true;
  }
  bool close() {
    if (!kinds_.empty()) {
      text_ += kinds_.back() == '{' ? '}' : ']';
      kinds_.pop_back();
      first_.pop_back();
      if (kinds_.empty()) finish();
      return true;
    }
    if (stack_.back() == docs_) docs_ = nullptr;
    stack_.pop_back();
    return true;
  }
  bool add(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated "docs" replaces the one before, as a repeated member does.
    if (stack_.size() == 1 && key_ == "docs") docs_ = nullptr;
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
};

}  // namespace

bool read_docs(std::string_view text, DocsText& out) {
  out = DocsText{};
  Reader reader(out);
  return Json::sax_parse(text, &reader);
}

}  // namespace corvance::sync
