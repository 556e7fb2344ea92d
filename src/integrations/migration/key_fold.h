#pragma once
// The duplicate detector's keys folded to their ASCII letters and digits,
// in C++ and in SQL, so that the stored records a file's rows may match are
// looked up in the database rather than read whole. A key is a value cased
// one way and trimmed (_k_ref, _k_code: upper; _k_name, _k_text: lower);
// its fold is a function of the key, and the SQL gives the fold of a stored
// value's key from the value itself. So a lookup by a row's folded key finds
// every stored record whose key is the row's (and a few more, which the
// detector tells apart by their keys).
#include <string>
#include <string_view>

namespace corvance::importer::key_fold {

enum class Case { upper, lower };

// The key's ASCII letters, lower-cased, and its ASCII digits, in order.
std::string of_key(std::string_view key);

// An SQL expression that gives, for the value of `column` (a column of the
// caller's own SQL, never outside text), the fold of its key of that case:
// of_key(_k_code(value)) upper, of_key(_k_text(value)) lower. Characters
// whose case carries ASCII letters (ß to SS, the ligatures, a dotless i
// upper; a dotted capital I and the Kelvin sign lower) fold to those
// letters, as the key holds them; every other character outside ASCII goes.
std::string sql(Case c, std::string_view column);

}  // namespace corvance::importer::key_fold
