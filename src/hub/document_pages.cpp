/*
 * Streams a list of records in pages bounded by bytes. One statement fetches keys and sizes, then
 * each page is cut from those sizes, announced to the answer, fetched by key and passed to the
 * callback in list order.
 */
#include "hub/document_pages.h"

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace corvance::hub_console {

namespace {

constexpr std::string_view kSnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

}  // namespace

void each_document(db::Session& s, std::string_view list_sql, const db::Params& params, std::string_view page_sql,
                   api::ListAnswer& answer, const std::function<void(const db::Row&)>& each) {
  // PostgreSQL takes an isolation level only before a transaction's first query, so an open one
  // can't be turned into this snapshot.
  if (s.in_transaction()) throw std::logic_error("a list of records reads a snapshot of its own");
  // Goes with the BEGIN and the list, in one exchange.
  s.defer(kSnapshot, {});
  const db::Result list = s.exec(list_sql, params);
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < list.size(); ++i) whole += static_cast<std::uint64_t>(list[i][1].int64());
  answer.expect(whole);
  const db::PageHold hold = answer.page_hold();
  for (std::size_t first = 0; first < list.size();) {
    std::size_t end = first;
    db::PageCost cost;
    while (end < list.size() && cost.rows < kMostPageRows) {
      const auto bytes = static_cast<std::uint64_t>(list[end][1].int64());
      // The first row is taken whatever its size: a record larger than PAGE_BYTES gets a page to
      // itself, and the loop always advances.
      if (cost.rows > 0 && cost.bytes + bytes > db::PAGE_BYTES) break;
      cost.bytes += bytes;
      ++cost.rows;
      ++end;
    }
    // Builds a PostgreSQL array literal, such as {7,3,9}, for the one parameter.
    std::string keys = "{";
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) keys += ',';
      keys += list[i][0].text();
    }
    keys += '}';
    // Comes before the query, so the page is accounted for before its rows take memory.
    hold(cost);
    const db::Result page = s.exec(page_sql, keys);
    // The page's rows come in any order; this index lets the list's order lead. A key with no row
    // is skipped.
    std::unordered_map<long long, std::size_t> at;
    for (std::size_t i = 0; i < page.size(); ++i) at.emplace(page[i]["hub_seq"].int64(), i);
    for (std::size_t i = first; i < end; ++i)
      if (auto it = at.find(list[i][0].int64()); it != at.end()) each(page[it->second]);
    first = end;
  }
}

}  // namespace corvance::hub_console
