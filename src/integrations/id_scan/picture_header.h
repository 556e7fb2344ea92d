#pragma once
// What a picture's header declares, read before a single pixel is decoded:
// its format by its magic bytes (JPEG, PNG or WebP, nothing else), its size,
// and what its pixels would take in memory. A few hundred bytes can declare
// a picture whose decoding takes gigabytes, so every decode asks here first.
// A JPEG's whole marker stream is walked to its end as well: each scan is a
// pass over the whole frame, so the scans it holds are what it costs in time.
// A PNG's image data is held to what its rows can need, and a lossless
// WebP's prefix codes to the groups a camera's encoder writes.
#include <cstddef>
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
  // JPEG only: the components' samples at their own resolution (colour is
  // usually stored at half the width and height), whether the frame is
  // progressive (its coefficients are held whole until the last scan, two
  // bytes a sample beside the sample itself), and its scans.
  long long samples = 0;
  bool progressive = false;
  int scans = 0;
  // PNG only: the bytes of compressed image data, and whether its rows are
  // interlaced (decoded a pass at a time beside the whole picture).
  long long compressed = 0;
  bool interlaced = false;
  // Lossless WebP (or a lossy one's lossless alpha) only: the prefix-code
  // groups its stream names, each a set of decoding tables of its own.
  int prefix_groups = 0;
  // WebP only: a lossless picture (VP8L), decoded through ARGB words of its
  // own; a lossy one's alpha plane, held whole beside the picture, and
  // whether that plane comes as a lossless stream (decoded through ARGB
  // words as a lossless picture is); and the words of the lossless streams'
  // own small pictures (their transforms' and group numbers').
  bool lossless = false;
  bool alpha_plane = false;
  bool alpha_stream = false;
  long long stream_words = 0;

  long long pixels() const { return static_cast<long long>(width) * height; }
  // What the decoder holds of the picture as it stores it.
  long long decoded_bytes() const {
    if (format == Format::jpeg && samples > 0) return samples * (progressive ? 3 : 1);
    return pixels() * bytes_per_pixel;
  }
};

// Past what a counter camera or a phone takes (12 megapixels is the usual
// photo, 24 a large one): refused unread.
inline constexpr long long kMaxPixels = 24'000'000;
// 24 megapixels of 8-bit RGB; deeper pictures are held to fewer pixels.
inline constexpr long long kMaxDecodedBytes = kMaxPixels * 3;
// A progressive JPEG's samples with their coefficients: 40 million samples,
// a 12-megapixel photo with its colour at full resolution, or 24 megapixels
// with it at half (as phones store it).
inline constexpr long long kMaxProgressiveBytes = 120'000'000;
// A phone's or camera's progressive JPEG has about 10 scans (libjpeg's own
// script writes 10, 6 for grey); past this many, a file is a pass over the
// frame repeated to cost time, and is refused unread.
inline constexpr int kMaxScans = 32;
// Deflate stores a block it can't shrink as it stands (5 bytes a block), and
// an encoder that only writes fixed codes (stb's, say) spends at most 9 bits
// on a byte: no encoder's data passes its rows' raw size by a quarter, plus
// room for the stream's framing. Data past that is there to cost time (empty
// blocks, each a rebuild of the decoder's tables), and is refused unread.
inline constexpr long long kPngDataSlack = 64 * 1024;
// libwebp's encoder keeps its picture to at most 2,600 tiles of prefix codes,
// so it never writes more groups than that; each group's tables take up to
// 20 KB as they are decoded. Past 4,096 a file is there to cost memory.
inline constexpr int kMaxPrefixGroups = 4096;

enum class Verdict {
  ok,
  not_a_picture,  // no JPEG, PNG or WebP header (whatever the declared type said)
  too_large,      // more pixels, or more decoded bytes, than the caps above
  cut_short,      // the file holds less than its header declares
  too_many_scans, // a JPEG of more scans than kMaxScans
  past_the_end,   // a JPEG whose markers go on after its end of image
  too_much_data,  // a PNG whose image data is far more than its rows need
  too_many_groups, // a lossless WebP of more prefix-code groups than kMaxPrefixGroups
};

struct Inspection {
  Verdict verdict = Verdict::not_a_picture;
  Header header;  // filled as far as it was read
};

Inspection inspect(std::string_view data);

// The most one picture's decode may allocate, and two decodes at once
// together.
inline constexpr std::size_t kDecodeMemory = std::size_t{240} << 20;
// What the decode of a picture with this header allocates (its budget; at
// most kDecodeMemory).
std::size_t decode_memory(const Header& h);

}  // namespace corvance::picture_header
