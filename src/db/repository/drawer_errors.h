#pragma once
// The refusal of a money-moving operation that finds no open drawer session
// on the acting register while the shop requires one. The HTTP layer answers
// it with 400 and its message as the detail.
#include "core/errors.h"

namespace corvance::drawer_repo {

inline constexpr const char* kNoOpenDrawerMessage =
    "No cash drawer is open. Open a register/drawer before recording transactions.";

class NoOpenDrawerError : public DomainError {
 public:
  NoOpenDrawerError() : DomainError(kNoOpenDrawerMessage) {}
  explicit NoOpenDrawerError(const std::string& message) : DomainError(message) {}
};

}  // namespace corvance::drawer_repo
