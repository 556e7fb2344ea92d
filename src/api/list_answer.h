#pragma once
// A JSON answer written as its rows are read, never built as a whole
// document: each row's JSON (dumped from ordered_json, as every answer is,
// so its keys, numbers and text read the same) is appended to the answer's
// text as it comes. While the text is small it stays in memory and goes out
// as any answer does; past SPILL_BYTES it goes on into a spool file
// (api/spool.h, counted on the spool's per-person and process disk bounds)
// in pieces of up to SPILL_BYTES, and the answer is sent from the file with
// its length. A bound the spool refuses, or a read that fails, ends the
// handler with its error before a byte is sent: never a 200 cut short.
//
// What a list holds at a moment is then one page of rows (db/row_pages.h),
// the JSON of one row and one piece of text, whatever the shop's size: the
// answer reserves that from the request's share (hold_more) before it
// takes it, the costliest page it has been told of and the text's buffer,
// and whatever the caller keeps beside them (hold()).
//
// The structure is written as it goes: begin/end an array or an object,
// key() before each member of an object, value() for each value; commas
// come by themselves.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/heavy_answers.h"
#include "api/http.h"
#include "db/row_pages.h"

namespace corvance::api {

namespace spool {
class File;
}

class ListAnswer {
 public:
  // The text kept in memory, and each piece written to the file once the
  // answer has spilled.
  static constexpr std::size_t SPILL_BYTES = 1u << 20;
  // What a page of rows holds while it becomes JSON: libpq's result and
  // its copy as text, the rows as the repository's structs, one row's JSON
  // and its dump (measured over a year of a shop's rows, tests/route_sweep:
  // some 3.3 times the text, and a loan's computed figures about 2 KiB a
  // row).
  static constexpr std::uint64_t PAGE_TIMES_TEXT = 4;
  static constexpr std::uint64_t PAGE_PER_ROW = 2048;

  // A spilled answer's disk is counted for the signed-in employee (by
  // address when none is), or for `who`.
  explicit ListAnswer(Request& req);
  ListAnswer(Request& req, heavy_answers::Holder who);
  ~ListAnswer();
  ListAnswer(const ListAnswer&) = delete;
  ListAnswer& operator=(const ListAnswer&) = delete;

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  // The next member's key, inside an object.
  void key(std::string_view name);
  // One whole value: a row, or an object's member.
  void value(const nlohmann::ordered_json& v);
  // The same given as its JSON text, compact as dump_json() prints it: a
  // value printed piece by piece where building it would cost far more
  // than its text (a store's published record on the Hub).
  void value_text(std::string_view json);

  // An object written member by member as `doc` has them (an answer
  // model's JSON, its lists empty), each list named in `lists` written in
  // its place by its writer, which gives the list's values with value() as
  // it reads them: an answer whose figures come before its rows keeps its
  // key order.
  using ListWriter = std::function<void()>;
  void object(const nlohmann::ordered_json& doc, const std::vector<std::pair<std::string_view, ListWriter>>& lists);

  // Told each page's size before it is read (db::RowPages): reserves what
  // the costliest page holds.
  db::PageHold page_hold();
  // The answer will come to about `bytes` (told before its rows are read,
  // where that can be known): past SPILL_BYTES its spool file is begun and
  // counted at that size at once, so that an answer the spool's bounds
  // can't take is refused before anything is read, rather than after many
  // such answers begun together have shared the bounds out and none can
  // end.
  void expect(std::uint64_t bytes);
  // Reserves `bytes` more, kept beside the pages and the text until the
  // handler is done (an index of the rows the caller keeps).
  void hold(std::uint64_t bytes);

  // 200 application/json: the text, or the spool file with its length.
  // Every array and object begun must be ended.
  Response finish();

  // What the answer has reserved so far (for tests).
  std::uint64_t reserved() const { return reserved_; }

 private:
  void put(std::string_view text);
  void separate();
  void close(std::string_view bracket);
  void cover(std::size_t text_capacity);
  spool::File& file();
  void spill();

  Request& req_;
  std::optional<heavy_answers::Holder> who_;
  std::string text_;
  std::unique_ptr<spool::File> file_;
  // One entry per open array or object: whether it has a value yet.
  std::vector<bool> started_;
  bool after_key_ = false;
  std::uint64_t page_ = 0;      // the costliest page told of
  std::uint64_t beside_ = 0;    // hold()
  std::uint64_t reserved_ = 0;  // through hold_more
};

// A repository's rows handed straight into `answer`, each as `to_json`
// makes it, each page reserved before it is read.
template <class T, class ToJson>
db::EachRow<T> rows_into(ListAnswer& answer, ToJson to_json) {
  return {.row = [&answer, to_json](const T& row) { answer.value(to_json(row)); }, .hold = answer.page_hold()};
}

// The answer that is a bare array of every row `read` hands to the
// EachRow it is given, each as `to_json` makes it.
template <class T, class Read, class ToJson>
Response array_answer(Request& req, const Read& read, ToJson to_json) {
  ListAnswer out(req);
  out.begin_array();
  read(rows_into<T>(out, std::move(to_json)));
  out.end_array();
  return out.finish();
}

}  // namespace corvance::api
