#include "db/snapshot.h"

#include <atomic>

namespace corvance::db {

Snapshot::Snapshot() {
  // Goes with the BEGIN and the statement that fixes the view.
  s_.defer("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {});
  s_.exec("SELECT 1");
  s_.leave_thread();
}

Cursor::Cursor(Session& s, std::string_view sql, const Params& params) : s_(s) {
  static std::atomic<long long> named{0};
  name_ = "corvance_rows" + std::to_string(++named);
  s_.exec("DECLARE " + name_ + " NO SCROLL CURSOR FOR " + std::string(sql), params);
}

Result Cursor::fetch(int rows) {
  if (done_) return {};
  // FETCH takes no parameters: the count goes in the text.
  Result r = s_.exec("FETCH FORWARD " + std::to_string(rows) + " FROM " + name_);
  if (static_cast<int>(r.size()) < rows) done_ = true;
  return r;
}

}  // namespace corvance::db
