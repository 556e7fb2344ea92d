#pragma once
// One revision of the shop database's schema history. Revisions are compiled
// in as SQL text; the runner links them into a chain by their parents and
// applies them on one connection inside one transaction.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::migrations {

// What a revision may do with the run's connection.
class Ops {
 public:
  virtual ~Ops() = default;
  // Runs one literal SQL statement.
  virtual void execute(std::string_view sql) = 0;
  // Runs one statement with $1.. bound parameters.
  virtual void execute(std::string_view sql, const std::vector<std::string>& params) = 0;
  // Runs a query and returns the first column of its first row (nullopt for
  // no row or NULL). Needs a live connection: an offline rendering refuses it.
  virtual std::optional<std::string> scalar(std::string_view sql) = 0;
};

struct Revision {
  std::string_view revision;                      // 12 lower-case hex digits
  std::optional<std::string_view> down_revision;  // nullopt for the root
  std::string_view slug;
  std::string_view message;
  void (*upgrade)(Ops&);
  void (*downgrade)(Ops&);
};

// Runs the statements in order.
inline void run_all(Ops& ops, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) ops.execute(sql);
}

}  // namespace corvance::migrations
