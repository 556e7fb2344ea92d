#pragma once
// Domain errors, mapped to HTTP answers in one place by the dispatcher.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvance {

// A refused business rule or bad input: 400.
class DomainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 404.
class NotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 409.
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An explicit status with its detail sentence, and any headers the answer
// must carry (Retry-After on a 429, say): for the statuses the types above
// don't stand for (401, 403, 413, 422, 429, 503 and the like).
class HttpError : public std::runtime_error {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status) {}
  HttpError(int status, std::string detail, HeaderList headers)
      : std::runtime_error(detail), status_(status), headers_(std::move(headers)) {}
  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  HeaderList headers_;
};

}  // namespace corvance
