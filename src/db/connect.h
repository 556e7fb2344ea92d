#pragma once
// How connections to the database are opened and their answers waited on,
// for the code that opens a connection of its own (the employee cache's
// listener, a backup's restore) and for tests. No libpq in here.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvance::db {

// What a connection to the database at `conninfo` (URL or key=value form)
// is opened with, as keywords and values for PQconnectdbParams: what the
// string says, plus a connect time-out, TCP keep-alives and a TCP user
// time-out wherever it sets none. Every connection of ours, pooled or not,
// opens with these. Throws DbError (08001) when the string can't be read.
struct ConnectParams {
  std::vector<std::string> keywords, values;
  // Null-terminated, as PQconnectdbParams takes them; valid while this is.
  std::vector<const char*> keyword_array() const { return array(keywords); }
  std::vector<const char*> value_array() const { return array(values); }

 private:
  static std::vector<const char*> array(const std::vector<std::string>& v) {
    std::vector<const char*> out;
    for (const auto& s : v) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }
};
ConnectParams connect_params(std::string_view conninfo);
// The same from keywords and values already apart (a backup's target).
ConnectParams connect_params(const std::vector<std::pair<std::string, std::string>>& given);
// Adds the time-outs wherever `params` sets none.
void add_time_outs(ConnectParams& params);

// What the database at `conninfo` says of the connections named
// `application_name` (a child program's, a backup's pg_dump): `at_work` when
// a server process of theirs runs a statement or waits on a lock, `idle`
// when each has answered or waits on its client, `none` when there is no
// such connection, `unreachable` when the question got no answer within
// `within`, `unknown` when it was refused or failed.
enum class Activity { at_work, idle, none, unreachable, unknown };
Activity activity_of(const std::string& conninfo, const std::string& application_name,
                     std::chrono::milliseconds within);

namespace pool {
// For tests: how long a wait on an answer may see nothing before the
// database is asked whether it is still at work on it (default 10 s), and
// how long that question may take (default 5 s).
void set_answer_check(std::chrono::milliseconds silence, std::chrono::milliseconds probe);
}  // namespace pool

}  // namespace corvance::db
