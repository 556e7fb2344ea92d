#pragma once
// Closed vocabularies stored by label. Each enum class specialises
// EnumInfo with its labels in declaration order; members are numbered from
// 0 in that order.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvance {

template <class E>
struct EnumInfo;  // static constexpr std::array<std::string_view, N> names;

template <class E>
constexpr std::string_view to_string(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}

// Exact look-up: case and spaces count.
template <class E>
constexpr std::optional<E> enum_from_string(std::string_view text) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Like enum_from_string, but throws std::invalid_argument.
template <class E>
E enum_parse(std::string_view text) {
  if (auto e = enum_from_string<E>(text)) return *e;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid " +
                              std::string(EnumInfo<E>::type_name) + " value");
}

// Every member in declaration order.
template <class E>
constexpr auto enum_members() {
  constexpr std::size_t n = EnumInfo<E>::names.size();
  std::array<E, n> out{};
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<E>(i);
  return out;
}

}  // namespace corvance
