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

#include "integrations/id_scan/picture_header.h"

namespace corvance::pdf417_decode {

// Whether this server can decode barcode images (image decoder and barcode
// reader both present). Decided once at start-up.
bool is_available();

// The payload of the first PDF417 symbol in the image whose content is not
// empty: its raw bytes read one character per byte (ISO-8859-1, as UTF-8),
// or else its text. None when the image can't be read or holds no such
// symbol. Never throws.
std::optional<std::string> decode_pdf417(std::string_view data);

// The longest a picture's decoding may take. A file within every cap still
// asks for work out of proportion to its bytes (its scans each a pass over
// the whole frame); the decoder checks the clock as it reads, and stops.
inline constexpr std::chrono::seconds kDecodeTime{4};
struct Reading {
  std::optional<std::string> payload;
  bool too_slow = false;  // the decode was stopped at kDecodeTime
};
// decode_pdf417, telling a decode stopped for its time from a picture with
// no barcode.
Reading read_pdf417(std::string_view data);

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
// photo holds (picture_header), before any pixel is decoded.
// With `too_slow`, says whether the decode was stopped at its deadline.
std::optional<Image> load_upright(std::string_view data, int max_side = 0, bool* too_slow = nullptr);
// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP, 1 when none.
int exif_orientation(std::string_view data);

// A turn at decoding. A large photo takes a hundred megabytes or more
// while it is decoded, so only a few are decoded at once, and together
// within a memory bound: each turn reserves what its picture's decode may
// allocate (decode_memory), and the decode is held to that.
inline constexpr int kDecodeSlots = 2;
inline constexpr std::size_t kDecodeMemory = std::size_t{240} << 20;
// The most the decode of a picture with this header allocates (its budget;
// at most kDecodeMemory).
std::size_t decode_memory(const picture_header::Header& h);
class DecodeSlot {
 public:
  DecodeSlot(DecodeSlot&& other) noexcept : held_(other.held_), bytes_(other.bytes_) { other.held_ = false; }
  DecodeSlot& operator=(DecodeSlot&&) = delete;
  ~DecodeSlot();

 private:
  friend std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds, std::size_t);
  DecodeSlot() = default;
  bool held_ = false;
  std::size_t bytes_ = 0;
};
// Waits up to `wait` for a turn with `bytes` of decode memory free; none
// when it stayed taken.
std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds wait, std::size_t bytes = 0);

// For tests: pretend the decoding components are missing (or present);
// change the time a decode may take.
void set_available(bool available);
void set_decode_time(std::chrono::milliseconds limit);

}  // namespace corvance::pdf417_decode
