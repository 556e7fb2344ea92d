#pragma once
// How connections to the database are opened and their answers waited on,
// for the code that opens a connection of its own (the employee cache's
// listener, the migrations, a backup's restore) and for tests. No libpq's
// header in here: its connection and result types are only named.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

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

// How a connection of one's own waits on its answers, as the pool's do: a
// wait that hears nothing for `silence` asks the database at `ask`, on a
// connection of its own, whether it is still at work for the silent one
// (a long statement or a lock wait goes on), and gives the connection up
// when the database says it is not, or can't be reached within `probe`.
struct AnswerCheck {
  ConnectParams ask;
  std::chrono::milliseconds silence{0};  // zero: the pool's (10 s)
  std::chrono::milliseconds probe{0};    // zero: the pool's (5 s)
  // Optional: when `wake_fd` turns readable, `interrupted` is asked (it
  // drains the descriptor) and the wait ends when it says so.
  int wake_fd = -1;
  std::function<bool()> interrupted;
};

enum class Waited { answered, given_up, interrupted };

// Waits until the next result on `pg` can be read without blocking (also
// when its connection broke: PQgetResult then says so). A connection given
// up is shut down, so that what reads it next finds it broken, and `why`
// gets the reason in a few words ("nothing came for 10 s, and the database
// says it is not at work on it").
Waited await_answer(pg_conn* pg, const AnswerCheck& check, std::string* why = nullptr);
// The result of the statement just sent on `pg`, its last or its first
// failure (PQexec's rule), read through await_answer; a failed result when
// the connection was given up (`why` says why), null when interrupted.
pg_result* last_result(pg_conn* pg, const AnswerCheck& check, std::string* why = nullptr);

// "host:port/database" of a connection, for messages: never its password.
std::string address_of(pg_conn* pg);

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
// The two bounds in force.
std::chrono::milliseconds answer_silence();
std::chrono::milliseconds answer_probe();
// A connection to the pool's database that broke or went silent: a pooled
// one says so as it closes, and a long-lived one of its own (the employee
// cache's listener) calls this. Returns once what it sets off is done (the
// server's hold has asked about its own session), nothing handed out of
// the pool meanwhile.
void connection_lost();
}  // namespace pool

}  // namespace corvance::db
