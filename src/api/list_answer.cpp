/*
 * Writes JSON text piece by piece while the caller reads its rows. Brackets, keys and values all
 * pass through put(), which reserves room through cover() before the buffer grows and spills long
 * text to the file. started_ and after_key_ carry the punctuation between calls, and finish()
 * picks memory or file.
 */
#include "api/list_answer.h"

#include <algorithm>
#include <stdexcept>

#include "api/auth.h"
#include "api/json.h"
#include "api/request_budget.h"
#include "api/spool.h"

namespace corvance::api {

ListAnswer::ListAnswer(Request& req) : req_(req) {}
ListAnswer::ListAnswer(Request& req, heavy_answers::Holder who) : req_(req), who_(std::move(who)) {}
ListAnswer::~ListAnswer() = default;

void ListAnswer::cover(std::size_t text_capacity) {
  const std::uint64_t need = page_ + beside_ + text_capacity;
  if (need <= reserved_) return;
  hold_more(req_, need - reserved_);
  // Raised only once hold_more has returned and never lowered, so later calls ask just for what
  // exceeds the highest need so far.
  reserved_ = need;
}

spool::File& ListAnswer::file() {
  // The holder is looked up on first use, so an answer that stays in memory never asks for the
  // employee here.
  if (!file_) {
    if (!who_) {
      const auto me = auth::get_current_employee_optional(req_);
      who_ = me ? heavy_answers::Holder::employee(me->id) : heavy_answers::Holder{"address " + req_.remote_addr};
    }
    file_ = std::make_unique<spool::File>(who_->key);
  }
  return *file_;
}

void ListAnswer::spill() {
  file().append(text_);
  text_.clear();
}

void ListAnswer::expect(std::uint64_t bytes) {
  if (bytes > SPILL_BYTES) file().expect(bytes);
}

void ListAnswer::put(std::string_view text) {
  const std::size_t size = text_.size() + text.size();
  if (size > text_.capacity()) {
    // Grown as a string grows, reserved before it is taken.
    const std::size_t grown = std::max(size, std::min(2 * text_.capacity(), SPILL_BYTES));
    // From a full 600,000 bytes, one more byte asks for 1,048,576, not 1,200,000.
    cover(grown);
    text_.reserve(grown);
  }
  text_.append(text);
  if (text_.size() >= SPILL_BYTES) spill();
}

// A key has already written its comma, so its value adds none. In [1,2] the first value finds
// false and sets it true; the second writes the comma.
void ListAnswer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (started_.empty()) return;
  if (started_.back()) put(",");
  started_.back() = true;
}

void ListAnswer::begin_array() {
  separate();
  put("[");
  started_.push_back(false);
}

void ListAnswer::close(std::string_view bracket) {
  if (started_.empty() || after_key_) throw std::logic_error("a list answer closes what it did not open");
  started_.pop_back();
  put(bracket);
}

void ListAnswer::end_array() { close("]"); }

void ListAnswer::begin_object() {
  separate();
  put("{");
  started_.push_back(false);
}

void ListAnswer::end_object() { close("}"); }

void ListAnswer::key(std::string_view name) {
  separate();
  put(dump_json(Json(std::string(name))));
  put(":");
  after_key_ = true;
}

void ListAnswer::value(const Json& v) {
  separate();
  put(dump_json(v));
}

void ListAnswer::value_text(std::string_view json) {
  separate();
  put(json);
}

void ListAnswer::object(const Json& doc, const std::vector<std::pair<std::string_view, ListWriter>>& lists) {
  begin_object();
  for (const auto& [k, v] : doc.items()) {
    key(k);
    // A name in `lists` that `doc` lacks is never written, and its writer never runs.
    const auto list = std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.first == k; });
    if (list == lists.end()) {
      value(v);
      continue;
    }
    begin_array();
    list->second();
    end_array();
  }
  end_object();
}

db::PageHold ListAnswer::page_hold() {
  // The callback keeps `this`, so the answer must outlive it.
  return [this](const db::PageCost& c) {
    // Only the costliest page counts, not the sum: 100,000 bytes in 50 rows need 502,400.
    page_ = std::max(page_, c.bytes * PAGE_TIMES_TEXT + c.rows * PAGE_PER_ROW);
    cover(text_.capacity());
  };
}

void ListAnswer::hold(std::uint64_t bytes) {
  beside_ += bytes;
  cover(text_.capacity());
}

Response ListAnswer::finish() {
  if (!started_.empty() || after_key_) throw std::logic_error("a list answer was finished unclosed");
  // Expected larger than it came to: still small, it goes from memory.
  if (file_ && file_->size() == 0) file_.reset();
  if (!file_) {
    Response r;
    r.set_content(std::move(text_), "application/json");
    return r;
  }
  if (!text_.empty()) spill();
  // clear() would keep the capacity; the swap frees the buffer.
  std::string().swap(text_);
  auto file = std::move(file_);
  return Response::send_file(std::move(*file).body(), "application/json");
}

}  // namespace corvance::api
