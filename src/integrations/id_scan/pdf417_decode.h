#pragma once
// PDF417 barcodes read from camera photos of the back of an ID card, on this
// server, with no outside service. A failed read is an ordinary outcome
// (the clerk scans again), never an error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvance::pdf417_decode {

// Whether this server can decode barcode images (image decoder and barcode
// reader both present). Decided once at start-up.
bool is_available();

// The payload of the first PDF417 symbol in the image whose content is not
// empty: its raw bytes read one character per byte (ISO-8859-1, as UTF-8),
// or else its text. None when the image can't be read or holds no such
// symbol. Never throws.
std::optional<std::string> decode_pdf417(std::string_view data);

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
  // Takes over a block of the decoders' allocator.
  static Pixels adopt(void* block, std::size_t size);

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
// photo holds (picture_header), before any pixel is decoded.
std::optional<Image> load_upright(std::string_view data, int max_side = 0);
// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP, 1 when none.
int exif_orientation(std::string_view data);

// A turn at decoding. A large photo takes a hundred megabytes or more
// while it is decoded, so only a few are decoded at once.
inline constexpr int kDecodeSlots = 2;
class DecodeSlot {
 public:
  DecodeSlot(DecodeSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DecodeSlot& operator=(DecodeSlot&&) = delete;
  ~DecodeSlot();

 private:
  friend std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds);
  DecodeSlot() = default;
  bool held_ = false;
};
// Waits up to `wait` for a turn; none when every turn stayed taken.
std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds wait);

// For tests: pretend the decoding components are missing (or present).
void set_available(bool available);

}  // namespace corvance::pdf417_decode
