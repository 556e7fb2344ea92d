#pragma once
// PDF417 barcodes read from camera photos of the back of an ID card, on this
// server, with no outside service. A failed read is an ordinary outcome
// (the clerk scans again), never an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::pdf417_decode {

// Whether this server can decode barcode images (image decoder and barcode
// reader both present). Decided once at start-up.
bool is_available();

// The payload of the first PDF417 symbol in the image whose content is not
// empty: its raw bytes read one character per byte (ISO-8859-1, as UTF-8),
// or else its text. None when the image can't be read or holds no such
// symbol. Never throws.
std::optional<std::string> decode_pdf417(std::string_view data);

// An upright 8-bit image: 1 channel (grey) or 3 (RGB), rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};
// Decodes the bytes (format recognised from the content) and turns the
// picture as its EXIF orientation says. With `max_side`, a larger picture is
// shrunk by a whole factor until neither side exceeds it. None when it can't
// be read or holds more pixels than a camera photo would.
std::optional<Image> load_upright(std::string_view data, int max_side = 0);
// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP, 1 when none.
int exif_orientation(std::string_view data);

// For tests: pretend the decoding components are missing (or present).
void _set_available(bool available);

}  // namespace corvance::pdf417_decode
