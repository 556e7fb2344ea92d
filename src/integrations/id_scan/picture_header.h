#pragma once
// What a picture's header declares, read before a single pixel is decoded:
// its format by its magic bytes (JPEG, PNG or WebP, nothing else), its size,
// and what its pixels would take in memory. A few hundred bytes can declare
// a picture whose decoding takes gigabytes, so every decode asks here first.
#include <string_view>

namespace corvance::picture_header {

enum class Format { jpeg, png, webp };

struct Header {
  Format format = Format::jpeg;
  int width = 0;
  int height = 0;
  // Samples per pixel times bytes per sample, as the file holds them (a
  // 16-bit RGBA PNG counts 8, a palette expands to 4, a lossless WebP is
  // kept as 4-byte ARGB words while it is decoded).
  int bytes_per_pixel = 0;
  // Decoded to one grey channel; every other picture becomes 8-bit RGB.
  bool grey = false;

  long long pixels() const { return static_cast<long long>(width) * height; }
  long long decoded_bytes() const { return pixels() * bytes_per_pixel; }
};

// Past what a counter camera or a phone takes (12 megapixels is the usual
// photo, 24 a large one): refused unread.
inline constexpr long long kMaxPixels = 24'000'000;
// 24 megapixels of 8-bit RGB; deeper pictures are held to fewer pixels.
inline constexpr long long kMaxDecodedBytes = kMaxPixels * 3;

enum class Verdict {
  ok,
  not_a_picture,  // no JPEG, PNG or WebP header (whatever the declared type said)
  too_large,      // more pixels, or more decoded bytes, than the caps above
  cut_short,      // the file holds less than its header declares
};

struct Inspection {
  Verdict verdict = Verdict::not_a_picture;
  Header header;  // filled as far as it was read
};

Inspection inspect(std::string_view data);

}  // namespace corvance::picture_header
