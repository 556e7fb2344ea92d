#pragma once
// The decoding of a barcode picture itself: pixels from the file, the
// PDF417 symbol from the pixels. It runs in the decode helper's process
// (corvance-decode), never in the server's: a decoder library's work and
// memory are bounded there by the operating system, not by our estimate of
// them (pdf417_decode starts it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvance::picture_decode {

// Pixel memory of a decoded picture. Large blocks are mapped from the
// system directly, so that they go back to it whole when freed instead of
// staying in the allocator's heap.
class Pixels {
 public:
  Pixels() = default;
  explicit Pixels(std::size_t size);  // throws std::bad_alloc
  ~Pixels();
  Pixels(Pixels&& other) noexcept;
  Pixels& operator=(Pixels&& other) noexcept;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An upright 8-bit image: 1 channel (grey) or 3 (RGB), rows top to bottom.
// Pictures are decoded to their luma: what a barcode reader looks at.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  Pixels pixels;
};
// Decodes the bytes (JPEG, PNG or WebP, recognised from the content) and
// turns the picture as its EXIF orientation says. With `max_side`, a larger
// picture is shrunk by a whole factor until neither side exceeds it. None
// when it can't be read, or when its header declares more than a camera
// photo holds (picture_header), before any pixel is decoded. The decode is
// held to its header's decode_memory.
std::optional<Image> load_upright(std::string_view data, int max_side = 0);
// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP, 1 when none.
int exif_orientation(std::string_view data);

struct Symbol {
  // The payload of the first PDF417 symbol whose content is not empty: its
  // raw bytes read one character per byte (ISO-8859-1, as UTF-8), or else
  // its text.
  std::optional<std::string> payload;
  bool out_of_memory = false;  // the decode or the reader ran out of memory
};
// Reads the symbol from the picture in this process. Never throws.
Symbol read_symbol(std::string_view data);

}  // namespace corvance::picture_decode
