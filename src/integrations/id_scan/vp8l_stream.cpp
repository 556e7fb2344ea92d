#include "integrations/id_scan/vp8l_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvance::vp8l_stream {

namespace {

// Bits are read from the lowest of each byte up; reading past the end gives
// zeros and is noticed afterwards.
class Bits {
 public:
  explicit Bits(std::string_view d)
      : p_(reinterpret_cast<const unsigned char*>(d.data())), n_(d.size()) {}
  std::uint32_t peek(int k) const {  // k <= 25
    const std::size_t byte = at_ >> 3;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 5 && byte + i < n_; ++i)
      v |= std::uint64_t{p_[byte + i]} << (8 * i);
    return static_cast<std::uint32_t>((v >> (at_ & 7)) & ((std::uint64_t{1} << k) - 1));
  }
  void skip(int k) { at_ += static_cast<std::size_t>(k); }
  std::uint32_t read(int k) {
    const std::uint32_t v = peek(k);
    skip(k);
    return v;
  }
  bool past_end() const { return at_ > n_ * 8; }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

constexpr int kMaxCodeLength = 15;

// A canonical prefix code, decoded through one table indexed by the next 15
// bits. A code of one symbol takes no bits.
class Code {
 public:
  // False when the lengths make no complete code.
  bool build(const std::vector<std::uint8_t>& lengths) {
    std::array<int, kMaxCodeLength + 1> count{};
    int used = 0, last = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) {
        ++count[lengths[s]];
        ++used;
        last = static_cast<int>(s);
      }
    table_.clear();
    if (used == 0) return false;
    if (used == 1) {
      single_ = last;
      return true;
    }
    single_ = -1;
    int left = 1;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    if (left != 0) return false;
    std::array<std::uint32_t, kMaxCodeLength + 2> next{};
    for (int len = 1; len <= kMaxCodeLength; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    table_.assign(std::size_t{1} << kMaxCodeLength, 0);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      const int len = lengths[s];
      if (!len) continue;
      const std::uint32_t code = next[len]++;
      std::uint32_t reversed = 0;
      for (int i = 0; i < len; ++i) reversed |= ((code >> i) & 1u) << (len - 1 - i);
      const std::uint32_t entry =
          static_cast<std::uint32_t>(s) << 4 | static_cast<std::uint32_t>(len);
      for (std::uint32_t k = reversed; k < table_.size(); k += 1u << len) table_[k] = entry;
    }
    return true;
  }
  int read(Bits& b) const {
    if (single_ >= 0) return single_;
    const std::uint32_t entry = table_[b.peek(kMaxCodeLength)];
    b.skip(static_cast<int>(entry & 15));
    return static_cast<int>(entry >> 4);
  }

 private:
  int single_ = -1;
  std::vector<std::uint32_t> table_;
};

constexpr int kCodeLengthCodes = 19;
constexpr int kCodeLengthOrder[kCodeLengthCodes] = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                    7,  8,  9, 10, 11, 12, 13, 14, 15};

bool read_code(Bits& b, int alphabet, Code& out) {
  std::vector<std::uint8_t> lengths(static_cast<std::size_t>(alphabet), 0);
  if (b.read(1)) {  // one or two symbols of eight bits at most
    // A symbol past the alphabet counts for nothing, as in the decoder.
    const int symbols = static_cast<int>(b.read(1)) + 1;
    const int first = static_cast<int>(b.read(b.read(1) ? 8 : 1));
    if (first < alphabet) lengths[first] = 1;
    if (symbols == 2)
      if (const int second = static_cast<int>(b.read(8)); second < alphabet) lengths[second] = 1;
    return out.build(lengths);
  }
  std::vector<std::uint8_t> length_lengths(kCodeLengthCodes, 0);
  const int given = static_cast<int>(b.read(4)) + 4;
  for (int i = 0; i < given; ++i)
    length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(b.read(3));
  Code length_code;
  if (!length_code.build(length_lengths)) return false;
  int max_symbol = alphabet;
  if (b.read(1)) {
    const int bits = 2 + 2 * static_cast<int>(b.read(3));
    max_symbol = 2 + static_cast<int>(b.read(bits));
    if (max_symbol > alphabet) return false;
  }
  int prev = 8;
  for (int s = 0; s < alphabet && max_symbol-- > 0 && !b.past_end();) {
    const int c = length_code.read(b);
    if (c < 16) {
      lengths[s++] = static_cast<std::uint8_t>(c);
      if (c) prev = c;
      continue;
    }
    static constexpr int kExtra[3] = {2, 3, 7}, kOffset[3] = {3, 3, 11};
    const int repeat = static_cast<int>(b.read(kExtra[c - 16])) + kOffset[c - 16];
    if (s + repeat > alphabet) return false;
    std::fill_n(lengths.begin() + s, repeat, static_cast<std::uint8_t>(c == 16 ? prev : 0));
    s += repeat;
  }
  return !b.past_end() && out.build(lengths);
}

// A copy's length or distance: a prefix symbol and its extra bits.
std::uint32_t copy_value(Bits& b, int symbol) {
  if (symbol < 4) return static_cast<std::uint32_t>(symbol) + 1;
  const int extra = (symbol - 2) >> 1;
  const std::uint32_t offset = static_cast<std::uint32_t>(2 + (symbol & 1)) << extra;
  return offset + b.read(extra) + 1;
}

constexpr int kLiterals = 256, kLengthCodes = 24, kDistanceCodes = 40;

int ceil_shift(int v, int bits) { return (v + (1 << bits) - 1) >> bits; }

// An entropy-coded picture of one group of codes, walked to its end. With
// `most`, the highest group number its pixels hold (red and green).
std::optional<Walk> walk_image(Bits& b, int width, int height, int* most = nullptr) {
  int cache = 0;
  if (b.read(1)) {
    const int bits = static_cast<int>(b.read(4));
    if (bits < 1 || bits > 11) return Walk::malformed;
    cache = 1 << bits;
  }
  Code green, red, blue, alpha, distance;
  if (!read_code(b, kLiterals + kLengthCodes + cache, green) || !read_code(b, kLiterals, red) ||
      !read_code(b, kLiterals, blue) || !read_code(b, kLiterals, alpha) ||
      !read_code(b, kDistanceCodes, distance))
    return b.past_end() ? Walk::cut_short : Walk::malformed;
  const long long total = static_cast<long long>(width) * height;
  for (long long at = 0; at < total;) {
    if (b.past_end()) return Walk::cut_short;
    const int g = green.read(b);
    if (g < kLiterals) {
      const int r = red.read(b);
      blue.read(b);
      alpha.read(b);
      if (most) *most = std::max(*most, r << 8 | g);
      ++at;
    } else if (g < kLiterals + kLengthCodes) {
      // A copy repeats pixels already counted; a cache entry is one of them.
      const std::uint32_t length = copy_value(b, g - kLiterals);
      copy_value(b, distance.read(b));
      if (length > static_cast<unsigned long long>(total - at)) return Walk::malformed;
      at += length;
    } else {
      ++at;
    }
  }
  if (b.past_end()) return Walk::cut_short;
  return std::nullopt;  // walked, go on
}

}  // namespace

Groups prefix_groups(std::string_view stream, int width, int height) {
  Bits b(stream);
  int xsize = width;
  bool seen[4] = {};
  long long words = 0;
  auto area = [](int w, int h) { return static_cast<long long>(w) * h; };
  while (b.read(1)) {
    const int type = static_cast<int>(b.read(2));
    if (seen[type]) return {.walk = Walk::malformed};
    seen[type] = true;
    std::optional<Walk> w;
    switch (type) {
      case 0:    // predictor
      case 1: {  // cross colour
        const int bits = static_cast<int>(b.read(3)) + 2;
        words += area(ceil_shift(xsize, bits), ceil_shift(height, bits));
        w = walk_image(b, ceil_shift(xsize, bits), ceil_shift(height, bits));
        break;
      }
      case 2:
        break;   // subtract green: no data
      case 3: {  // colour indexing: a palette, then pixels packed into fewer
        const int colours = static_cast<int>(b.read(8)) + 1;
        // The palette as read, and as expanded to every value a packed
        // pixel can hold.
        words += colours + 256;
        w = walk_image(b, colours, 1);
        xsize = ceil_shift(xsize, colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3);
        break;
      }
    }
    if (w) return {.walk = *w};
    if (b.past_end()) return {.walk = Walk::cut_short};
  }
  if (b.read(1)) {  // the main picture's colour cache
    const int bits = static_cast<int>(b.read(4));
    if (bits < 1 || bits > 11) return {.walk = Walk::malformed};
  }
  if (!b.read(1))
    return {.walk = b.past_end() ? Walk::cut_short : Walk::ok, .groups = 1, .image_words = words};
  const int bits = static_cast<int>(b.read(3)) + 2;
  words += area(ceil_shift(xsize, bits), ceil_shift(height, bits));
  int most = 0;
  if (auto w = walk_image(b, ceil_shift(xsize, bits), ceil_shift(height, bits), &most))
    return {.walk = *w};
  return {.walk = Walk::ok, .groups = most + 1, .image_words = words};
}

}  // namespace corvance::vp8l_stream
