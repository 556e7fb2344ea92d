#pragma once
// A lossless WebP stream walked as far as its prefix-code groups: the
// transforms' small pictures are read over (their codes and their data),
// then the picture of group numbers, and the groups it names are counted.
// The decoder builds a set of tables for every group before it reads a
// pixel, and keeps every small picture beside the big one, so these are
// what a file makes it allocate beyond its pixels.
#include <string_view>

namespace corvance::vp8l_stream {

enum class Walk { ok, cut_short, malformed };

struct Groups {
  Walk walk = Walk::malformed;
  int groups = 0;  // with ok
  // With ok: the pixels of the stream's own small pictures, each kept as
  // ARGB words for as long as the picture is decoded: the transforms'
  // (with a palette as the decoder expands it) and the group numbers'.
  long long image_words = 0;
};

// `stream`: the image stream of a width x height picture, as it follows a
// VP8L chunk's 5-byte header or a lossless ALPH chunk's 1-byte one.
Groups prefix_groups(std::string_view stream, int width, int height);

}  // namespace corvance::vp8l_stream
