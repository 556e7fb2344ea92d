#pragma once
// A lossless WebP stream walked as far as its prefix-code groups: the
// transforms' small pictures are read over (their codes and their data),
// then the picture of group numbers, and the groups it names are counted.
// The decoder builds a set of tables for every group before it reads a
// pixel, so this count is what a file makes it allocate.
#include <string_view>

namespace corvance::vp8l_stream {

enum class Walk { ok, cut_short, malformed };

struct Groups {
  Walk walk = Walk::malformed;
  int groups = 0;  // with ok
};

// `stream`: the image stream of a width x height picture, as it follows a
// VP8L chunk's 5-byte header or a lossless ALPH chunk's 1-byte one.
Groups prefix_groups(std::string_view stream, int width, int height);

}  // namespace corvance::vp8l_stream
