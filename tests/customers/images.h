#pragma once
// Test pictures made on the spot: barcodes drawn by the barcode library's
// own writer, written out as PNG, JPEG or WebP, with or without an EXIF
// orientation.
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

}  // namespace corvance::customers_test
