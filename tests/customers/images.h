#pragma once
// Test pictures made on the spot: barcodes drawn by the barcode library's
// own writer, written out as PNG, JPEG or WebP, with or without an EXIF
// orientation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvance::customers_test {

struct Grey {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // one byte per pixel, rows top to bottom
};

// A PDF417 (or QR) symbol holding the text (each char32 one character; with
// latin1 the symbol carries ISO-8859-1 bytes), `scale` pixels per module.
Grey pdf417(const std::wstring& text, int scale = 3, bool latin1 = false);
Grey qr_code(const std::string& text, int scale = 4);
// The picture turned a quarter anticlockwise (as a sideways photo stores it).
Grey turned_left(const Grey& g);

std::string png(const Grey& g);
std::string jpeg(const Grey& g, int quality = 95);
// Lossy WebP at `quality`, or lossless with quality 100.
std::string webp(const Grey& g, int quality = 90);
// The PNG or JPEG with an EXIF block recording the orientation.
std::string png_with_orientation(const Grey& g, int orientation);
std::string jpeg_with_orientation(const Grey& g, int orientation);
// An extended WebP (VP8X) with an EXIF chunk, the TIFF block behind JPEG's
// "Exif\0\0" marker when `exif_marker`.
std::string webp_with_orientation(const Grey& g, int orientation, bool exif_marker = false);

// The symbol as a phone photographs it: drawn large on a light card in a
// colour JPEG of width x height pixels.
std::string phone_photo(const Grey& symbol, int width, int height);

// The same photo written as the given kind of file: JPEG by libjpeg as
// phones and editors write it (baseline or progressive with libjpeg's own
// scan script, colour at half resolution or full), PNG (8-bit RGB, or
// 16-bit RGB), WebP lossy or lossless.
enum class PhotoFile { jpeg, jpeg_full_colour, progressive, progressive_full_colour, png, png16, webp, webp_lossless };
std::string phone_photo_as(const Grey& symbol, int width, int height, PhotoFile kind);
// A JPEG of RGB (or grey, with channels 1) pixels by libjpeg.
std::string libjpeg(const std::vector<std::uint8_t>& px, int width, int height, int channels, bool progressive,
                    bool full_colour, int quality = 90);
// A flat grey progressive JPEG of width x height whose last scan (an AC
// refinement of some forty bytes) is repeated until the file holds `scans`
// scans: each one more pass over the whole frame for the decoder.
std::string scan_bomb(int width, int height, int scans);
// The scans (start-of-scan markers) a JPEG holds.
int scans_in(const std::string& jpeg);

// Headers that declare far more than they hold.
// A BMP header (54 bytes, no pixel data) of width x height at `bits` per pixel.
std::string bmp_header(int width, int height, int bits);
// A baseline greyscale JPEG of width x height: tables, frame and scan
// headers, then 72 bytes of scan data (212 bytes in all).
std::string jpeg_header(int width, int height);
// A PNG of the given depth and colour type whose image data inflates to
// `inflated` zero bytes (the rows the header declares, unless told more),
// behind `empty_blocks` empty deflate blocks (rounded up to four) when told.
std::string png_of_zeros(int width, int height, int depth, int colour, std::size_t inflated = 0,
                         std::size_t empty_blocks = 0);
// A lossless WebP whose prefix codes change every 2^precision pixels square,
// `groups` groups used in turn: a valid file, its pixels black.
std::string webp_of_groups(int width, int height, int precision, int groups);
// A lossy WebP with an alpha channel (stored lossless, as libwebp does).
std::string webp_with_alpha(const Grey& g);
// Pictures whose lossless stream has a predictor and a cross-colour
// transform and a picture of group numbers, each of them a small picture a
// sixteenth of the whole, every code one symbol so that no pixel takes a
// bit: a few KB that make the decoder hold all of them beside the whole
// picture's ARGB words. A lossless WebP; and a flat lossy one whose alpha
// plane is such a stream.
std::string webp_lossless_with_images(int width, int height);
std::string webp_alpha_with_images(int width, int height);

// The process's VmRSS or VmHWM (peak) in kB, and a reset of the peak to
// the resident set as it stands.
long memory_kb(const char* key);
void reset_peak_memory();

}  // namespace corvance::customers_test
