#include "integrations/id_scan/picture_decode.h"

#include <malloc.h>
#include <sys/mman.h>

#include <csetjmp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

// zxing-cpp's text() is UTF-8 with this set.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <png.h>
#include <webp/decode.h>
// jpeglib.h wants size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include "integrations/id_scan/picture_header.h"

namespace corvance::picture_decode {

namespace {

// Each block carries its size ahead of it; from this size on it is mapped
// on its own.
struct alignas(std::max_align_t) Block {
  std::size_t capacity;  // the whole allocation, this head included
  bool mapped;
};
constexpr std::size_t kHead = sizeof(Block);
constexpr std::size_t kMapFrom = 256 * 1024;
constexpr std::size_t kPage = 4096;

// What one decode may allocate at most, however its data runs (a PNG whose
// compressed rows inflate far past what its header declares, say). Null
// means no limit.
thread_local std::size_t* t_budget = nullptr;
// Set when the system refused memory (not the budget) or a decoder said it
// ran out: the helper's address space is bounded, and this tells a picture
// past it from one that can't be read.
thread_local bool t_out_of_memory = false;

Block* block_of(void* p) { return reinterpret_cast<Block*>(static_cast<char*>(p) - kHead); }

bool charge(std::size_t n) {
  if (!t_budget) return true;
  if (n > *t_budget) return false;
  *t_budget -= n;
  return true;
}
void refund(std::size_t n) {
  if (t_budget) *t_budget += n;
}

void* pixel_alloc(std::size_t n) {
  if (n > (std::size_t{1} << 40)) return nullptr;
  const bool mapped = n + kHead >= kMapFrom;
  const std::size_t total = mapped ? (n + kHead + kPage - 1) / kPage * kPage : n + kHead;
  if (!charge(total)) return nullptr;
  void* raw = mapped ? mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : std::malloc(total);
  if (raw == MAP_FAILED || raw == nullptr) {
    t_out_of_memory = true;
    refund(total);
    return nullptr;
  }
  new (raw) Block{total, mapped};
  return static_cast<char*>(raw) + kHead;
}

void pixel_free(void* p) {
  if (!p) return;
  Block* b = block_of(p);
  refund(b->capacity);
  if (b->mapped) munmap(b, b->capacity);
  else std::free(b);
}

// Sets the limit of what the decoder may allocate for as long as it lives.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : left_(bytes), outer_(t_budget) { t_budget = &left_; }
  ~Budget() { t_budget = outer_; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  std::size_t left_;
  std::size_t* outer_;
};

// Barcodes are read from a copy no longer than this on its long side: a
// card's barcode stays several pixels per bar, and the reader's time stays
// bounded whatever the camera's resolution.
constexpr int kDecodeSide = 2400;

std::uint32_t read_u16(const unsigned char* p, bool little) {
  return little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}
std::uint32_t read_u32(const unsigned char* p, bool little) {
  return little ? (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24))
                : ((static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

// The orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block.
int tiff_orientation(std::string_view tiff) {
  const auto* p = reinterpret_cast<const unsigned char*>(tiff.data());
  const std::size_t n = tiff.size();
  if (n < 8) return 1;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') little = true;
  else if (p[0] == 'M' && p[1] == 'M') little = false;
  else return 1;
  if (read_u16(p + 2, little) != 42) return 1;
  const std::uint32_t ifd = read_u32(p + 4, little);
  if (ifd > n || n - ifd < 2) return 1;
  const std::uint32_t count = read_u16(p + ifd, little);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = ifd + 2 + static_cast<std::size_t>(i) * 12;
    if (at + 12 > n) break;
    if (read_u16(p + at, little) != 0x0112) continue;
    const std::uint32_t type = read_u16(p + at + 2, little);
    std::uint32_t v = 0;
    if (type == 3) v = read_u16(p + at + 8, little);        // SHORT
    else if (type == 4) v = read_u32(p + at + 8, little);   // LONG
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

int jpeg_orientation(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (p[i] != 0xFF) return 1;
    const unsigned char marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data: no EXIF before it
    const std::size_t len = read_u16(p + i + 2, false);
    if (len < 2 || i + 2 + len > d.size()) return 1;
    if (marker == 0xE1 && len >= 8 && std::memcmp(p + i + 4, "Exif\0\0", 6) == 0)
      return tiff_orientation(d.substr(i + 10, len - 8));
    i += 2 + len;
  }
  return 1;
}

int png_orientation(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t i = 8;
  while (i + 12 <= d.size()) {
    const std::size_t len = read_u32(p + i, false);
    if (len > d.size() - i - 12) return 1;
    std::string_view type = d.substr(i + 4, 4);
    if (type == "eXIf") return tiff_orientation(d.substr(i + 8, len));
    if (type == "IDAT" || type == "IEND") return 1;
    i += 12 + len;
  }
  return 1;
}

bool is_webp(std::string_view d) {
  return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP";
}

// The EXIF chunk of an extended WebP file. Its payload is a TIFF block,
// though some writers put JPEG's "Exif\0\0" marker in front of it.
int webp_orientation(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t i = 12;
  while (i + 8 <= d.size()) {
    const std::size_t len = read_u32(p + i + 4, true);
    if (len > d.size() - i - 8) return 1;
    std::string_view type = d.substr(i, 4);
    if (type == "EXIF") {
      std::string_view exif = d.substr(i + 8, len);
      if (exif.starts_with(std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
      return tiff_orientation(exif);
    }
    i += 8 + len + (len & 1);  // chunks are padded to an even length
  }
  return 1;
}

// A WebP picture's luma (what the barcode reader looks at), decoded
// straight into its own buffer.
std::optional<Image> load_webp(std::string_view data, const picture_header::Header& h) {
  const std::size_t w = static_cast<std::size_t>(h.width), ht = static_cast<std::size_t>(h.height);
  const std::size_t cw = (w + 1) / 2, ch = (ht + 1) / 2;
  Image img{.width = h.width, .height = h.height, .channels = 1, .pixels = Pixels(w * ht)};
  Pixels u(cw * ch), v(cw * ch);
  WebPIDecoder* dec = WebPINewYUV(img.pixels.data(), img.pixels.size(), h.width, u.data(), u.size(),
                                  static_cast<int>(cw), v.data(), v.size(), static_cast<int>(cw));
  if (!dec) return std::nullopt;
  const VP8StatusCode status = WebPIUpdate(dec, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  WebPIDelete(dec);
  if (status == VP8_STATUS_OUT_OF_MEMORY) t_out_of_memory = true;
  if (status != VP8_STATUS_OK) return std::nullopt;  // truncated or corrupt
  return img;
}

// The luma of an RGB pixel, in integers: what the barcode reader looks at.
std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
}

// libjpeg-turbo, for JPEG. Its errors leave by a jump back to the decode,
// never by a return into the library; its warnings (data it could read past)
// are kept quiet: the helper has no standard error to write them to.
struct JpegErrors {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf back;
  bool out_of_memory;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  // The system refused memory (not the memory limit set below: that ends as
  // a backing store the library has none of).
  e->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
  std::longjmp(e->back, 1);
}
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// Called as the scans of a multi-scan frame are gathered: a file of more
// scans than the header walk lets through ends here, whatever it says.
void jpeg_count_scans(j_common_ptr cinfo) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > picture_header::kMaxScans) jpeg_fail(cinfo);
}

// The rows of a JPEG as luma into `out`; false when the library refused the
// file. No object with a destructor lives in this frame: a jump from the
// library passes over it.
bool jpeg_rows(jpeg_decompress_struct& cinfo, JpegErrors& errors, std::string_view data,
               const picture_header::Header& h, Image& out, Pixels& row) {
  if (setjmp(errors.back)) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &errors.progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  // No marker is kept (APPn, COM): the EXIF orientation is read apart.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (static_cast<int>(cinfo.image_width) != h.width || static_cast<int>(cinfo.image_height) != h.height)
    return false;
  // A progressive frame's coefficients are the library's one large
  // allocation (its "virtual arrays"): held to this picture's budget, past
  // which it errs, having no backing store.
  cinfo.mem->max_memory_to_use = static_cast<long>(picture_header::decode_memory(h));
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cmyk && row.size() < static_cast<std::size_t>(h.width) * 4) return false;
  // Luma straight from the file's Y (its colour is never upsampled); CMYK
  // (Adobe's files store it inverted) as the ink it is.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  if (static_cast<int>(cinfo.output_width) != h.width || static_cast<int>(cinfo.output_height) != h.height)
    return false;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dest = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width;
    JSAMPROW rows[1] = {cmyk ? row.data() : dest};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return false;
    if (cmyk)
      for (int x = 0; x < out.width; ++x) {
        const unsigned c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
        dest[x] = luma(c * k / 255, m * k / 255, y * k / 255);
      }
  }
  return true;
}

std::optional<Image> load_jpeg(std::string_view data, const picture_header::Header& h) {
  Image img{.width = h.width, .height = h.height, .channels = 1,
            .pixels = Pixels(static_cast<std::size_t>(h.width) * h.height)};
  Pixels row(h.bytes_per_pixel == 4 ? static_cast<std::size_t>(h.width) * 4 : 0);
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_quiet;
  errors.mgr.output_message = jpeg_no_output;
  errors.progress.progress_monitor = jpeg_count_scans;
  const bool ok = jpeg_rows(cinfo, errors, data, h, img, row);
  jpeg_destroy_decompress(&cinfo);
  if (errors.out_of_memory) t_out_of_memory = true;
  if (!ok) return std::nullopt;
  return img;
}

// libpng, for PNG. The same jump back on an error; its warnings are quiet.
// Its memory comes from the pixel allocator, held to the picture's budget.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}
png_voidp png_alloc(png_structp, png_alloc_size_t n) { return pixel_alloc(n); }
void png_release(png_structp, png_voidp p) { pixel_free(p); }

// The chunks that don't change the pixels as read here: skipped unread, so
// that none of them (a compressed profile or text, say) costs memory or time.
constexpr png_byte kSkippedChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0"
                                      "sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";
constexpr int kSkippedCount = 18;

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngSource {
  const unsigned char* at;
  std::size_t left;
};
void png_source(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > s->left) png_error(png, "cut short");
  std::memcpy(out, s->at, n);
  s->at += n;
  s->left -= n;
}

// The rows of a PNG as luma into `out`, through `rgb` (a row, or the whole
// picture when it is interlaced) for a picture in colour. No object with a
// destructor lives in this frame: a jump from the library passes over it.
bool png_rows(png_structp png, png_infop info, PngSource& src, const picture_header::Header& h, Image& out,
              Pixels& rgb) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &src, png_source);
  // Nothing past the picture the header walk read, and no ancillary chunk
  // kept: what the library would otherwise store or inflate of them.
  png_set_user_limits(png, static_cast<png_uint_32>(h.width), static_cast<png_uint_32>(h.height));
  png_set_chunk_cache_max(png, 16);
  png_set_chunk_malloc_max(png, 1 << 20);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedCount);
  // What the library would pass over with a warning is a refusal: data
  // past the rows (deflate that inflates on, there to cost time), a palette
  // index past the palette.
  png_set_benign_errors(png, 0);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (static_cast<int>(width) != h.width || static_cast<int>(height) != h.height) return false;
  // 8-bit samples (16-bit by their high byte), the palette as RGB, alpha
  // dropped: grey or RGB.
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const bool colour_rows = (colour & PNG_COLOR_MASK_COLOR) != 0;
  if (png_get_channels(png, info) != (colour_rows ? 3 : 1) || png_get_bit_depth(png, info) != 8) return false;
  const std::size_t w = width;
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t y = 0; y < height; ++y) {
      std::uint8_t* grey = out.pixels.data() + y * w;
      std::uint8_t* row = !colour_rows ? grey : passes > 1 ? rgb.data() + y * w * 3 : rgb.data();
      png_read_row(png, row, nullptr);
      if (colour_rows && pass == passes - 1)
        for (std::size_t x = 0; x < w; ++x) grey[x] = luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    }
  // To the end of the image data and the file: data left over is refused.
  png_read_end(png, nullptr);
  return true;
}

std::optional<Image> load_png(std::string_view data, const picture_header::Header& h) {
  Budget budget(picture_header::decode_memory(h));
  const std::size_t w = static_cast<std::size_t>(h.width), ht = static_cast<std::size_t>(h.height);
  Image img{.width = h.width, .height = h.height, .channels = 1, .pixels = Pixels(w * ht)};
  const bool interlaced = h.interlaced;
  Pixels rgb(h.grey ? 0 : w * 3 * (interlaced ? ht : 1));
  PngRead read;
  read.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, nullptr, png_alloc,
                                      png_release);
  if (!read.png) return std::nullopt;
  read.info = png_create_info_struct(read.png);
  if (!read.info) return std::nullopt;
  PngSource src{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  if (!png_rows(read.png, read.info, src, h, img, rgb)) return std::nullopt;
  return img;
}

Image reorient(Image src, int orientation) {
  if (orientation <= 1 || orientation > 8) return src;
  const int W = src.width, H = src.height, C = src.channels;
  const bool swap = orientation >= 5;
  Image out{.width = swap ? H : W, .height = swap ? W : H, .channels = C, .pixels = Pixels(src.pixels.size())};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = W - 1 - x; break;                     // mirrored
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;     // upside down
        case 4: sy = H - 1 - y; break;                     // mirrored vertically
        case 5: sx = y; sy = x; break;                     // transposed
        case 6: sx = y; sy = H - 1 - x; break;             // turn 90 clockwise
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;     // transversed
        case 8: sx = W - 1 - y; sy = x; break;             // turn 90 anticlockwise
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * C],
                  &src.pixels[(static_cast<std::size_t>(sy) * W + sx) * C], C);
    }
  }
  return out;
}

// The picture shrunk by a whole factor so that neither side exceeds
// `max_side`, each output pixel the mean of its block.
Image shrink(Image src, int max_side) {
  const int longest = std::max(src.width, src.height);
  if (max_side <= 0 || longest <= max_side) return src;
  const int f = (longest + max_side - 1) / max_side;
  const int W = src.width / f, H = src.height / f, C = src.channels;
  Image out{.width = std::max(W, 1), .height = std::max(H, 1), .channels = C,
            .pixels = Pixels(static_cast<std::size_t>(std::max(W, 1)) * std::max(H, 1) * C)};
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * C);
  for (int y = 0; y < out.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int dy = 0; dy < f && y * f + dy < src.height; ++dy) {
      const std::uint8_t* row = &src.pixels[static_cast<std::size_t>(y * f + dy) * src.width * C];
      for (int x = 0; x < out.width; ++x)
        for (int dx = 0; dx < f && x * f + dx < src.width; ++dx)
          for (int c = 0; c < C; ++c) sums[static_cast<std::size_t>(x) * C + c] += row[(x * f + dx) * C + c];
    }
    for (std::size_t i = 0; i < sums.size(); ++i)
      out.pixels[static_cast<std::size_t>(y) * out.width * C + i] =
          static_cast<std::uint8_t>(sums[i] / (static_cast<std::uint32_t>(f) * f));
  }
  return out;
}

// Raw content bytes as text, one character per byte.
std::string latin1_to_utf8(const ZXing::ByteArray& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

int exif_orientation(std::string_view d) {
  if (d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0xFF &&
      static_cast<unsigned char>(d[1]) == 0xD8)
    return jpeg_orientation(d);
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return png_orientation(d);
  if (is_webp(d)) return webp_orientation(d);
  return 1;
}

std::optional<Image> load_upright(std::string_view data, int max_side) {
  if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const picture_header::Inspection look = picture_header::inspect(data);
  if (look.verdict != picture_header::Verdict::ok) return std::nullopt;
  std::optional<Image> img;
  switch (look.header.format) {
    case picture_header::Format::jpeg: img = load_jpeg(data, look.header); break;
    case picture_header::Format::png: img = load_png(data, look.header); break;
    case picture_header::Format::webp: img = load_webp(data, look.header); break;
  }
  if (!img) return std::nullopt;
  // Shrunk before turning: turning the small copy is the cheaper work. Each
  // step lets go of the picture it was given before the next one starts.
  return reorient(shrink(std::move(*img), max_side), exif_orientation(data));
}

Symbol read_symbol(std::string_view data) {
  Symbol out;
  t_out_of_memory = false;
  try {
    auto img = load_upright(data, kDecodeSide);
    if (!img) {
      out.out_of_memory = t_out_of_memory;
      return out;
    }
    ZXing::ImageView view(img->pixels.data(), img->width, img->height,
                          img->channels == 1 ? ZXing::ImageFormat::Lum : ZXing::ImageFormat::RGB);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::PDF417);
    for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
      if (!r.bytes().empty()) {
        out.payload = latin1_to_utf8(r.bytes());
        break;
      }
      if (std::string text = r.text(); !text.empty()) {
        out.payload = std::move(text);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  } catch (...) {
  }
  // The picture's memory and the reader's are free now: hand what the heap
  // keeps of them back to the system (a test process reads many).
  malloc_trim(0);
  return out;
}

Pixels::Pixels(std::size_t size) : data_(static_cast<std::uint8_t*>(pixel_alloc(size))), size_(size) {
  if (!data_) throw std::bad_alloc();
}
Pixels::~Pixels() { pixel_free(data_); }
Pixels::Pixels(Pixels&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}
Pixels& Pixels::operator=(Pixels&& other) noexcept {
  if (this != &other) {
    pixel_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace corvance::picture_decode
