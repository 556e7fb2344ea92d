// The list answer's writer on its own: whatever it is given to write, an
// array or an object holding arrays among its members, in memory or past
// the spill size in its file, its bytes are the whole document's as it
// would be dumped at once, and what it reserves stays a page and a piece
// however many rows it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/http.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/spool.h"

namespace corvance::api {
namespace {

std::string body_of(const Response& r) {
  if (!r.file) return r.body;
  std::string out(r.file->size(), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::pread(r.file->fd(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  out.resize(at);
  return out;
}

Json row(int i) {
  Json r;
  r["id"] = i;
  r["name"] = "Row \"" + std::to_string(i) + "\" \xC3\xA9 \\";
  r["amount"] = Json::parse("12.50");
  r["none"] = nullptr;
  r["tags"] = Json::array({"a", i % 2 == 0});
  r["notes"] = std::string(static_cast<std::size_t>(i % 700), 'n');
  return r;
}

TEST(ListAnswerWriter, WritesTheWholeDocumentsBytesInMemoryAndPastTheSpill) {
  for (const int rows : {0, 1, 20, 6000}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Request req;
    // A bare array.
    {
      ListAnswer out(req, heavy_answers::Holder{"writer test"});
      Json whole = Json::array();
      out.begin_array();
      for (int i = 0; i < rows; ++i) {
        out.page_hold()({.rows = 1, .bytes = 400});
        out.value(row(i));
        whole.push_back(row(i));
      }
      out.end_array();
      const Response r = out.finish();
      EXPECT_EQ(r.content_type(), "application/json");
      EXPECT_EQ(r.file != nullptr, dump_json(whole).size() > ListAnswer::SPILL_BYTES);
      EXPECT_EQ(body_of(r), dump_json(whole));
      // The costliest page, and the text's buffer.
      EXPECT_LE(out.reserved(), 400 * ListAnswer::PAGE_TIMES_TEXT + ListAnswer::PAGE_PER_ROW + 2 * ListAnswer::SPILL_BYTES);
    }
    // An object: members before, two arrays (one of arrays), members after.
    {
      ListAnswer out(req, heavy_answers::Holder{"writer test"});
      Json whole;
      out.begin_object();
      out.key("range");
      out.value(Json{{"from", "2026-01-01"}, {"to", nullptr}});
      whole["range"] = Json{{"from", "2026-01-01"}, {"to", nullptr}};
      out.key("rows \"all\"");
      out.begin_array();
      whole["rows \"all\""] = Json::array();
      for (int i = 0; i < rows; ++i) {
        out.value(row(i));
        whole["rows \"all\""].push_back(row(i));
      }
      out.end_array();
      out.key("pairs");
      out.begin_array();
      whole["pairs"] = Json::array();
      for (int i = 0; i < rows % 7; ++i) {
        out.begin_array();
        out.value(i);
        out.value(Json::object());
        out.end_array();
        whole["pairs"].push_back(Json::array({i, Json::object()}));
      }
      out.end_array();
      out.key("total");
      out.value(rows);
      whole["total"] = rows;
      out.end_object();
      EXPECT_EQ(body_of(out.finish()), dump_json(whole));
    }
  }
  EXPECT_EQ(spool::stats().files, 0);  // each file went with its answer
}

}  // namespace
}  // namespace corvance::api
