#pragma once
// The acting register of the current request. The HTTP layer binds it from
// the device's "X-Register-Id" header once per request, so money-moving
// repository code can stamp its rows with the right drawer session without a
// register id passed through every call. Depends on nothing else.
//
// The binding is thread-local: a request is handled start to finish on one
// server thread, and a thread that request code starts sees nothing bound.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvance::register_context {

// Restores the binding that was in force before the set that issued it.
struct ResetToken {
  std::uint64_t context = 0;  // the issuing thread's context id
  std::uint64_t serial = 0;   // which set issued it
  std::optional<long long> previous;
  bool previous_bound = false;
};

// Binds the register named by raw header text: absent, empty, or text that
// is not (white space aside) an optionally signed whole decimal number binds
// no register. Never fails on a bad value.
ResetToken set_current_register(std::optional<std::string_view> register_id);
ResetToken set_current_register(long long register_id);

// The bound register id, or nullopt.
std::optional<long long> get_current_register();

// Restores the earlier binding. A token from another thread, or one already
// used, is ignored.
void reset_current_register(const ResetToken& token);

// RAII form for the middleware: binds on construction, resets on
// destruction (also when the request failed).
class Scope {
 public:
  explicit Scope(std::optional<std::string_view> header) : token_(set_current_register(header)) {}
  ~Scope() { reset_current_register(token_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  ResetToken token_;
};

}  // namespace corvance::register_context
