// Reading results: a statement's rows read whole from libpq, and the typed
// reads of their fields.
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "db/connection.h"

namespace corvance::db {

// The typed readers all go through here, so reading a NULL as a plain value throws and names the
// column; the opt_ readers test for NULL first.
const std::string& Field::text() const {
  if (!v_->has_value())
    throw std::logic_error("column " + std::string(name_) + " is NULL");
  return **v_;
}

// Text that doesn't start with a number, or a number too large for long long, makes std::stoll
// throw.
long long Field::int64() const { return std::stoll(text()); }

// PostgreSQL's text form of a boolean is "t" or "f"; anything but "t" and "true" reads as false.
bool Field::boolean() const {
  const auto& t = text();
  return t == "t" || t == "true";
}

Decimal Field::decimal() const { return Decimal(text()); }

Timestamp Field::timestamp() const {
  auto t = parse_timestamp(text());
  if (!t) throw std::logic_error("column " + std::string(name_) + " holds no timestamp");
  return *t;
}

Date Field::date() const {
  auto d = parse_date(text());
  if (!d) throw std::logic_error("column " + std::string(name_) + " holds no date");
  return *d;
}

namespace {

// Each hex digit's value; 0 for anything else (PostgreSQL sends only
// digits).
constexpr std::array<unsigned char, 256> kNibble = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}();

}  // namespace

// Two hex digits make one byte: "\x4a6F" has six characters, so out holds (6 - 2) / 2 = 2 bytes, 4
// << 4 | 10 = 74 and 6 << 4 | 15 = 111, the text "Jo". A bare "\x" gives an empty string.
std::string Field::bytes() const {
  const auto& t = text();
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x')
    throw std::logic_error("column " + std::string(name_) + " is not hex bytea text");
  // A photo's worth of hex: one pass into a buffer of the final size.
  std::string out((t.size() - 2) / 2, '\0');
  // Read as unsigned so that a byte above 127 can't become a negative index into kNibble.
  const auto* in = reinterpret_cast<const unsigned char*>(t.data()) + 2;
  for (std::size_t i = 0; i < out.size(); ++i, in += 2)
    out[i] = static_cast<char>(kNibble[in[0]] << 4 | kNibble[in[1]]);
  return out;
}

// Keeps NULL (no value) apart from empty binary data (an empty string).
std::optional<std::string> Field::opt_bytes() const {
  if (is_null()) return std::nullopt;
  return bytes();
}

std::optional<long long> Field::opt_int64() const {
  if (is_null()) return std::nullopt;
  return int64();
}
std::optional<bool> Field::opt_bool() const {
  if (is_null()) return std::nullopt;
  return boolean();
}
std::optional<Decimal> Field::opt_decimal() const {
  if (is_null()) return std::nullopt;
  return decimal();
}
std::optional<Timestamp> Field::opt_timestamp() const {
  if (is_null()) return std::nullopt;
  return timestamp();
}
std::optional<Date> Field::opt_date() const {
  if (is_null()) return std::nullopt;
  return date();
}

// Names must match exactly, case included; when two columns share a name, the first one wins.
int Result::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return static_cast<int>(i);
  return -1;
}

// The Row points back at this Result and copies nothing, so the Result must outlive it.
Row Result::at(std::size_t i) const {
  if (i >= rows_.size()) throw std::out_of_range("result row out of range");
  return Row(this, i);
}

Field Row::operator[](std::string_view column) const {
  int idx = r_->column_index(column);
  if (idx < 0) throw std::out_of_range("no column " + std::string(column) + " in result");
  return Field(&r_->rows_[i_][idx], r_->columns_[idx]);
}

Field Row::operator[](std::size_t index) const {
  return Field(&r_->rows_[i_].at(index), r_->columns_.at(index));
}

std::size_t Row::size() const { return r_->columns_.size(); }

Result take_result(PGresult* r) {
  Result out;
  int ncols = PQnfields(r);
  int nrows = PQntuples(r);
  out.columns_.reserve(ncols);
  for (int c = 0; c < ncols; ++c) out.columns_.emplace_back(PQfname(r, c));
  out.rows_.resize(nrows);
  for (int i = 0; i < nrows; ++i) {
    auto& row = out.rows_[i];
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      // libpq returns an empty string for a NULL too, so only this test keeps the two apart.
      if (PQgetisnull(r, i, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
    }
  }
  // The count comes as text, and is empty for statements that have none; those report 0.
  const char* tuples = PQcmdTuples(r);
  out.affected_ = (tuples && *tuples) ? std::atoll(tuples) : 0;
  // Frees the caller's PGresult, which must not be used afterwards. It has to come last, since
  // tuples points into it.
  PQclear(r);
  return out;
}

}  // namespace corvance::db
