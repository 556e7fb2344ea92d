#include "db/rows_size.h"

#include <string>

namespace corvance::db {

RowsSize rows_size(Session& s, std::string_view select_sql, const Params& params) {
  const Result r = s.exec("SELECT count(*), coalesce(sum(octet_length(x::text)), 0) FROM (" +
                              std::string(select_sql) + ") AS x",
                          params);
  return {static_cast<std::uint64_t>(r[0][0].int64()), static_cast<std::uint64_t>(r[0][1].int64())};
}

}  // namespace corvance::db
