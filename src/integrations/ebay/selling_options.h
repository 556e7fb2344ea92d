#pragma once
// The selling set-up's options from the Sell API's lists (business
// policies, inventory locations): of each record only its id and name,
// picked from the reply where it lies as the parser walks it (no document
// of the reply is built) and written straight into the answer's JSON text,
// whose every growth is reserved before it is made.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvance::ebay_options {

// The most one of the lists' replies may be: a list of a seller's records,
// each a few KiB at most.
inline constexpr std::size_t kMostListReply = 4u << 20;
// What reading and walking one reply holds at most: the reply as it comes
// in (a block grown to it from half of it), and one record's id and name
// as text.
inline constexpr std::uint64_t kListReplyHolds = 3 * std::uint64_t{kMostListReply};

// JSON text that asks `hold` for each growth of its block (the old block
// and the new, while it is copied) before it grows.
class HeldText {
 public:
  explicit HeldText(std::function<void(std::uint64_t)> hold) : hold_(std::move(hold)) {}
  void append(std::string_view s);
  std::size_t size() const { return text_.size(); }
  void cut_to(std::size_t n) { text_.resize(n); }
  std::string take() { return std::move(text_); }

 private:
  std::function<void(std::uint64_t)> hold_;
  std::string text_;
  std::uint64_t held_ = 0;
};

// Appends to `out`, comma-separated, one {"id":...,"name":...} object for
// each element of the array `list` of the JSON object `reply` (its last
// such member, as a parsed document would keep it): the element's
// `id_key` and "name" as text (strings as they are, other values in their
// JSON form, absent or null ""). Nothing when `reply` is empty, is no
// object, or its `list` is no array. Throws ebay_common::ReplyError for a
// reply that is no JSON, nests too deep or holds a number past a double.
void append_options(std::string_view reply, std::string_view list, std::string_view id_key, HeldText& out);

}  // namespace corvance::ebay_options
