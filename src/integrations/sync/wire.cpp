/*
 * Writes and reads the JSON bodies of pushes, change feed pages and daily figures. Small bodies
 * are built as Json values, while document lists are spliced in as ready JSON text without being
 * parsed. The readers look up members by name and hand on pointers into the Json they were given,
 * null where a member is absent, so that Json must outlive the result; checking types is left to
 * the caller. A feed page is written in order: construct, add each document, then finish once.
 */
#include "integrations/sync/wire.h"

#include <algorithm>
#include <utility>

#include "core/unicode.h"

namespace corvance::sync::wire {

namespace {

void escape_into(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  out += '"';
  for (char32_t c : unicode::decode_utf8(utf8)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600: the top bits
          // give 0xD83D and the low ten 0xDE00.
          const unsigned v = static_cast<unsigned>(c) - 0x10000;
          u(0xD800 + (v >> 10));
          u(0xDC00 + (v & 0x3FF));
        } else {
          u(static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

// Calls itself once per nesting level. Strings and member names go through escape_into at every
// level, so the whole text stays ASCII.
void dump_into(std::string& out, const Json& v, bool spaced) {
  const char* comma = spaced ? ", " : ",";
  const char* colon = spaced ? ": " : ":";
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += comma;
      first = false;
      escape_into(out, k);
      out += colon;
      dump_into(out, item, spaced);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += comma;
      first = false;
      dump_into(out, item, spaced);
    }
    out += ']';
  } else if (v.is_string()) {
    escape_into(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

// JSON text of a string from the database (valid UTF-8); ids, types and
// versions almost never need an escape and go in as they are.
void quoted(std::string& out, std::string_view text) {
  // Bytes of 0x80 and up count as plain, so UTF-8 text goes in raw, unlike in escape_into. The
  // cast is needed where char is signed: those bytes would be negative there and test as below
  // 0x20.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (!plain) {
    out += Json(std::string(text)).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Its length also tells add whether a document has been written yet.
constexpr std::string_view kFeedDocs = "{\"docs\":[";

}  // namespace

// A value that isn't an object gives null as well, so the readers accept any JSON. A member that
// is present but null gives a pointer to a null value, not a null pointer.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Zero, empty text and empty containers count as false, but the texts "0" and "false" count as
// true because only emptiness is tested.
bool truthy(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return *value != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;  // binary or discarded: never read from JSON text
}

std::string dumps(const Json& value, bool spaced) {
  std::string out;
  dump_into(out, value, spaced);
  return out;
}

// ------------------------------------------------------------ push

std::string push_body(std::string_view contract, std::string_view docs) {
  std::string out = "{\"contract\":" + Json(std::string(contract)).dump(-1, ' ', true) + ",\"docs\":[";
  out += docs;
  out += "]}";
  return out;
}

Push read_push(const Json& body) { return {member(body, "contract"), member(body, "docs")}; }

PushDoc read_push_doc(const Json& doc) {
  return {member(doc, "type"), member(doc, "id"), member(doc, "version"), member(doc, "deleted")};
}

Json push_reply(long long accepted, long long unchanged, long long refused) {
  return Json{{"accepted", accepted}, {"unchanged", unchanged}, {"refused", refused}};
}

// ------------------------------------------------------------ change feed

std::string feed_request(long long since, long long limit) {
  return Json{{"since", since}, {"limit", limit}}.dump(-1, ' ', true);
}

FeedRequest read_feed_request(const Json& body) { return {member(body, "since"), member(body, "limit")}; }

FeedPageWriter::FeedPageWriter(std::size_t reserve) {
  out_.reserve(reserve);
  out_ += kFeedDocs;
}

void FeedPageWriter::add(std::string_view type, std::string_view id, std::string_view owner,
                         const std::optional<std::string_view>& version, bool deleted, std::string_view data,
                         long long hub_seq) {
  // The opening is 9 characters long, so the first document finds size 9 and gets no comma; later
  // ones find more and do.
  if (out_.size() > kFeedDocs.size()) out_ += ',';
  out_ += "{\"type\":";
  quoted(out_, type);
  out_ += ",\"id\":";
  quoted(out_, id);
  out_ += ",\"owner\":";
  quoted(out_, owner);
  out_ += ",\"version\":";
  // An absent version is written as null, which a reader can tell from an empty text.
  if (!version) out_ += "null";
  else quoted(out_, *version);
  out_ += deleted ? ",\"deleted\":true,\"data\":" : ",\"deleted\":false,\"data\":";
  // data goes in unquoted and unchecked, so it must be one complete JSON value; empty text would
  // spoil the whole page.
  out_ += data;
  out_ += ",\"hub_seq\":";
  out_ += std::to_string(hub_seq);
  out_ += '}';
}

// Callable only on an expiring writer, as in std::move(page).finish(...), because it moves the
// buffer out and leaves nothing to add to.
std::string FeedPageWriter::finish(Json stores, long long next, bool more, const std::vector<std::string>& hub_urls,
                                   const std::string& company_key) && {
  out_ += "],";
  Json rest{{"stores", std::move(stores)}, {"next", next}, {"more", more}};
  rest["hub_urls"] = hub_urls;
  rest["company_key"] = company_key;
  // dumps starts with '{', and copying from position 1 drops it, so these members continue the
  // object opened in the constructor and their '}' closes it.
  out_.append(dumps(rest), 1);  // the rest in its order, after `docs`
  return std::move(out_);
}

// last_seen and pos_version take any Json, null included, while the other three are always texts.
Json feed_store(std::string store_id, std::string code, std::string name, Json last_seen, Json pos_version) {
  return Json{{"store_id", std::move(store_id)},
              {"code", std::move(code)},
              {"name", std::move(name)},
              {"last_seen", std::move(last_seen)},
              {"pos_version", std::move(pos_version)}};
}

// The values are matched to the struct's fields by position, so this order and the order of the
// fields must change together.
FeedPage read_feed_page(const Json& page) {
  return {member(page, "docs"),     member(page, "stores"),   member(page, "next"),
          member(page, "more"),     member(page, "hub_urls"), member(page, "company_key")};
}

FeedDoc read_feed_doc(const Json& doc) {
  return {member(doc, "type"),    member(doc, "id"),      member(doc, "owner"),
          member(doc, "version"), member(doc, "deleted"), member(doc, "hub_seq")};
}

FeedStore read_feed_store(const Json& store) {
  return {member(store, "store_id"), member(store, "code"), member(store, "name"), member(store, "last_seen"),
          member(store, "pos_version")};
}

// ------------------------------------------------------------ daily figures

Json rollup_day(std::string date, Json summary) {
  // nlohmann makes a braced list an object only when each item is a pair that starts with a text;
  // one item of another shape would turn the whole into an array.
  return Json{{"date", std::move(date)}, {"summary", std::move(summary)}};
}

Json rollups_body(Json days, Json loan_book, std::string today) {
  return Json{{"days", std::move(days)}, {"loan_book", std::move(loan_book)}, {"today", std::move(today)}};
}

Rollups read_rollups(const Json& body) { return {member(body, "days"), member(body, "loan_book")}; }

RollupDay read_rollup_day(const Json& day) { return {member(day, "date"), member(day, "summary")}; }

// Here days is a count, unlike the value of the same name in rollups_body that read_rollups looks
// up.
Json rollups_reply(std::size_t days) { return Json{{"ok", true}, {"days", days}}; }

}  // namespace corvance::sync::wire
