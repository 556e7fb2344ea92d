/*
 * Holds one register binding per thread and hands out a token for each set, so that a later reset
 * can put the earlier binding back. A set parses any text it is given, saves the old state in the
 * token and lists the token's serial as live. A reset goes through only on the issuing thread and
 * while that serial is live. No lock is needed, since threads share nothing but the atomic id
 * counter.
 */
#include "db/repository/register_context.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

namespace corvance::register_context {

namespace {

std::atomic<std::uint64_t> next_context{1};

struct Binding {
  // Drawn when the thread first uses its binding. Ids start at 1, so a default-made token, with
  // context 0, matches no thread.
  std::uint64_t context = next_context.fetch_add(1);
  std::optional<long long> value;
  bool bound = false;
  std::uint64_t next_serial = 1;
  // Serials of tokens not yet used; a token is good for one reset.
  std::vector<std::uint64_t> live;
};

Binding& binding() {
  thread_local Binding b;
  return b;
}

std::optional<long long> parse_register(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  // from_chars takes a leading minus but not a plus, so the plus is skipped: "+7" reads as 7.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  // A whole number no register can have names an unknown register.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v != static_cast<std::int32_t>(v)))
    return -1;
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

ResetToken bind(std::optional<long long> value) {
  Binding& b = binding();
  ResetToken t{b.context, b.next_serial++, b.value, b.bound};
  b.live.push_back(t.serial);
  b.value = value;
  b.bound = true;
  return t;
}

}  // namespace

ResetToken set_current_register(std::optional<std::string_view> register_id) {
  std::optional<long long> value;
  if (register_id && !register_id->empty()) value = parse_register(*register_id);
  return bind(value);
}

ResetToken set_current_register(long long register_id) { return bind(register_id); }

std::optional<long long> get_current_register() {
  Binding& b = binding();
  return b.bound ? b.value : std::nullopt;
}

void reset_current_register(const ResetToken& token) {
  Binding& b = binding();
  if (token.context != b.context) return;
  auto it = std::find(b.live.begin(), b.live.end(), token.serial);
  if (it == b.live.end()) return;
  b.live.erase(it);
  // Sets made one inside another must be reset in reverse order, since each token puts back what
  // it saw when issued.
  b.value = token.previous;
  b.bound = token.previous_bound;
}

}  // namespace corvance::register_context
