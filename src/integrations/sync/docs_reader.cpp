#include "integrations/sync/docs_reader.h"

#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace corvance::sync {

namespace {

using Json = nlohmann::ordered_json;

// Deeper than any caller lets a text through (they check the nesting
// first); a bound of its own all the same, since the reader recurses.
constexpr int kMostDepth = 512;

// A strict JSON reader (RFC 8259, as nlohmann's parser reads it: UTF-8
// checked, lone surrogates refused, a leading byte-order mark skipped) that
// builds the value but for each document's data, which it only checks and
// hands on as the text it came as: a document's data passes on to the
// database, so building it as a value and printing it again would be work
// for nothing.
class Reader {
 public:
  Reader(std::string_view text, DocsText& out, std::size_t most_docs, std::size_t most_values)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), most_docs_(most_docs), values_left_(most_values) {}

  bool read() {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
    skip_space();
    if (!value(out_.value, 0, Place::root)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  enum class Place { root, docs, doc, other };

  const char* p_;
  const char* end_;
  DocsText& out_;
  const std::size_t most_docs_;
  std::size_t values_left_;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // ---- values that are built

  bool value(Json& into, int depth, Place place) {
    if (p_ == end_ || depth > kMostDepth || values_left_ == 0) return false;
    --values_left_;
    switch (*p_) {
      case '{': return object(into, depth, place);
      case '[': return array(into, depth, place);
      case '"': {
        std::string s;
        if (!string(&s)) return false;
        into = std::move(s);
        return true;
      }
      case 't': into = true; return literal("true");
      case 'f': into = false; return literal("false");
      case 'n': into = nullptr; return literal("null");
      default: return number(into);
    }
  }

  bool object(Json& into, int depth, Place place) {
    into = Json::object();
    if (opens_empty('}')) return true;
    while (true) {
      std::string key;
      if (!member_key(&key)) return false;
      if (place == Place::doc && key == "data") {
        // The document's data: checked and kept as text; the value holds no
        // "data" member (a repeated one: the last counts).
        if (!data(depth + 1)) return false;
      } else {
        const bool docs = place == Place::root && key == "docs";
        if (docs) {
          out_.data.clear();
          out_.falsy.clear();
          out_.docs_count = 0;
        }
        Json member;
        if (!value(member, depth + 1, docs ? Place::docs : Place::other)) return false;
        into[key] = std::move(member);
      }
      if (const Next n = after_item('}'); n != Next::more) return n == Next::closed;
    }
  }

  bool array(Json& into, int depth, Place place) {
    into = Json::array();
    if (opens_empty(']')) return true;
    while (true) {
      if (place == Place::docs) {
        ++out_.docs_count;
        if (out_.docs_count > most_docs_) {
          // Past the most a caller takes: checked and counted, not built.
          if (!skip(depth + 1)) return false;
          if (const Next n = after_item(']'); n != Next::more) return n == Next::closed;
          continue;
        }
        doc_ = into.size();
      }
      Json item;
      const bool is_doc = place == Place::docs && p_ < end_ && *p_ == '{';
      if (!value(item, depth + 1, is_doc ? Place::doc : Place::other)) return false;
      into.push_back(std::move(item));
      if (const Next n = after_item(']'); n != Next::more) return n == Next::closed;
    }
  }

  bool number(Json& into) {
    const char* start = p_;
    bool integral = true;
    if (!number_text(integral, nullptr)) return false;
    const std::string_view tok(start, static_cast<std::size_t>(p_ - start));
    // As nlohmann reads a number: a whole number that fits 64 bits, signed
    // or not, is kept whole; anything else is a double.
    if (integral) {
      if (tok[0] == '-') {
        std::int64_t v = 0;
        if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc()) {
          into = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc()) {
          into = v;
          return true;
        }
      }
    }
    const std::string copy(tok);
    into = std::strtod(copy.c_str(), nullptr);
    return true;
  }

  // ---- data, checked but not built

  void note_data(const char* start, bool falsy) {
    if (out_.data.size() <= doc_) {
      out_.data.resize(doc_ + 1);
      out_.falsy.resize(doc_ + 1, true);
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    out_.falsy[doc_] = falsy;
    out_.data[doc_] = std::string(text);
  }

  bool data(int depth) {
    const char* start = p_;
    bool falsy = false;
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_space();
        falsy = p_ < end_ && *p_ == close;
        p_ = start;
        if (!skip(depth)) return false;
        break;
      }
      case '"':
        falsy = end_ - p_ >= 2 && p_[1] == '"';
        if (!string(nullptr)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        falsy = true;
        if (!literal("false")) return false;
        break;
      case 'n':
        falsy = true;
        if (!literal("null")) return false;
        break;
      default: {
        bool integral = true, zero = true;
        if (!number_text(integral, &zero)) return false;
        falsy = zero;
      }
    }
    note_data(start, falsy);
    return true;
  }

  // Checks one value of any kind and moves past it.
  bool skip(int depth) {
    if (p_ == end_ || depth > kMostDepth) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const bool obj = *p_ == '{';
        const char close = obj ? '}' : ']';
        if (opens_empty(close)) return true;
        while (true) {
          if (obj && !member_key(nullptr)) return false;
          if (!skip(depth + 1)) return false;
          if (const Next n = after_item(close); n != Next::more) return n == Next::closed;
        }
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        bool integral = true;
        return number_text(integral, nullptr);
      }
    }
  }

  // ---- between the items of an object or array

  // Past the opening bracket (where the reader stands) and any space; true
  // when `close` follows at once, and then past it too.
  bool opens_empty(char close) {
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // A member's key (kept when `key` is given) and its colon, and the space
  // after them.
  bool member_key(std::string* key) {
    if (p_ == end_ || *p_ != '"' || !string(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  // After an item: past a comma (and the space after it) when more follow,
  // past `close` when it ends the container.
  enum class Next { more, closed, bad };
  Next after_item(char close) {
    skip_space();
    if (p_ == end_) return Next::bad;
    if (*p_ == close) {
      ++p_;
      return Next::closed;
    }
    if (*p_ != ',') return Next::bad;
    ++p_;
    skip_space();
    return Next::more;
  }

  // ---- tokens

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `zero` (when given) says
  // whether every digit before the exponent is 0.
  bool number_text(bool& integral, bool* zero) {
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const char* start = p_;
    bool all_zero = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) {
        if (*p_ != '0') all_zero = false;
        ++p_;
      }
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) {
        if (*p_ != '0') all_zero = false;
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (zero) *zero = all_zero;
    // A number past what a double holds is refused, as nlohmann refuses it
    // (a whole number too long for 64 bits is read as a double too).
    if (!integral || p_ - start > 19) {
      const std::string copy(start, p_);
      if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return false;
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Length of the well-formed UTF-8 sequence at p_ (RFC 3629: no overlong
  // forms, no surrogates, nothing past U+10FFFF), 0 when there is none.
  std::size_t utf8_length() const {
    const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const std::ptrdiff_t left = end_ - p_;
    const unsigned char c = b(0);
    auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && b(i) >= lo && b(i) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A string at p_ (its opening quote), checked; decoded into `out` when
  // given.
  bool string(std::string* out) {
    ++p_;  // "
    while (true) {
      const char* run = p_;
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      if (out) out->append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }

  std::size_t doc_ = 0;  // the document of the docs list being read
};

}  // namespace

bool read_docs(std::string_view text, DocsText& out, std::size_t most_docs, std::size_t most_values) {
  out = DocsText{};
  Reader reader(text, out, most_docs, most_values);
  if (reader.read()) return true;
  out = DocsText{};
  return false;
}

}  // namespace corvance::sync
