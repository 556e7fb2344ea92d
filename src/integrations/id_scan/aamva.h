#pragma once
// The payload of the PDF417 barcode on the back of a US or Canadian driver's
// licence or state ID (AAMVA DL/ID), turned into new-customer form fields.
//
// Keyboard-wedge scanners mangle the payload (separators dropped or changed,
// CR for LF), so the header and the subfile directory are never read: the
// whole text is scanned for a fixed set of element codes, each value running
// to the next control character. A partly flattened payload still yields its
// fields. Pure text work; never fails.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvance::aamva {

// The longest payload a scan may send, in characters: a PDF417 symbol holds
// under 2,000 characters of text, so a longer one is no licence barcode.
inline constexpr std::size_t kMaxPayloadChars = 8192;

// Whether the text looks like an ID barcode scan rather than stray typing.
bool looks_like_aamva(std::string_view raw);

struct Parsed {
  // Distinct element codes found, those only counted included.
  int matched = 0;
  // Non-empty fields in this order: last_name, first_name, date_of_birth,
  // id_number, id_type, address, city, state, id_state, zip_code.
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* get(std::string_view key) const;
  // The fields as one JSON object, in order.
  nlohmann::ordered_json fields_json() const;
};

Parsed parse_aamva(std::string_view raw);

// The rules parse_aamva applies (UTF-8 in and out).
std::string _clean(const std::optional<std::string>& val);
std::string _title(const std::optional<std::string>& val);
// ISO date, or none; `country` picks the order tried first (CAN...: YYYYMMDD,
// else MMDDYYYY).
std::optional<std::string> _parse_date(const std::optional<std::string>& val,
                                       std::string_view country);

}  // namespace corvance::aamva
