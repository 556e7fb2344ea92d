/*
 * Builds picture files in memory, each returned as a std::string of raw bytes, for decoder tests
 * to read. Barcodes go from ZXing's bit matrix through render into a Grey, which stb, libwebp or
 * libjpeg then encodes, while the files no encoder would write are put together by hand from
 * chunks and single bits. The byte-order helpers, the TIFF block and the bit writer are shared by
 * those hand-made files, whose length fields must match what is appended after them. The last two
 * functions read and reset this process's memory figures, so that a caller can measure what a
 * decode took.
 */
#include "customers/images.h"

#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

// Has to stand before the ZXing headers, since a macro only affects headers included after it.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace corvance::customers_test {

namespace {

// Turns each module into a square of scale x scale pixels, black for a set module and white for a
// clear one. The writers are asked for size 0 x 0, so enlarging happens here alone and stays at
// whole pixels.
Grey render(const ZXing::BitMatrix& m, int scale) {
  Grey g{m.width() * scale, m.height() * scale, {}};
  g.px.resize(static_cast<std::size_t>(g.width) * g.height);
  // Integer division finds the module under a pixel: at scale 3, pixels 6, 7 and 8 all read module
  // 2.
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      g.px[static_cast<std::size_t>(y) * g.width + x] = m.get(x / scale, y / scale) ? 0 : 255;
  return g;
}

// Callback for stb's writers, which hand over a file in one or more pieces; ctx is the string that
// collects them. The explicit size keeps zero bytes inside the data.
void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// Lowest byte first, as RIFF and BMP store numbers: le(10, 4) gives 0A 00 00 00. Bits above the
// asked bytes are dropped, and bytes must not pass 4, because shifting a 32-bit value by 32 is
// undefined.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// Highest byte first, as PNG stores its lengths, sides and checksums.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Big-endian TIFF with one IFD0 entry: Orientation (SHORT).
std::string tiff_orientation(int orientation) {
  // The length is given because the literal holds zero bytes and would otherwise end at the first.
  // These eight bytes are the byte order, the number 42 and the offset 8, where the entry count
  // follows.
  std::string t("MM\0\x2a\0\0\0\x08", 8);
  t += std::string("\0\x01", 2);                    // one entry
  t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // tag 0x0112, SHORT, count 1
  // A SHORT fills only the first half of the four-byte value field, so orientation 6 is stored as
  // 00 06 00 00. The whole block comes to 26 bytes.
  t += static_cast<char>(0);
  t += static_cast<char>(orientation);
  t += std::string(2, '\0');
  t += std::string(4, '\0');  // no next IFD
  return t;
}

}  // namespace

// Margin and character set must be set before encode, which draws the symbol with them. The margin
// is scaled along with the modules, leaving a light border around the symbol.
Grey pdf417(const std::wstring& text, int scale, bool latin1) {
  ZXing::MultiFormatWriter w(ZXing::BarcodeFormat::PDF417);
  w.setMargin(10);
  if (latin1) w.setEncoding(ZXing::CharacterSet::ISO8859_1);
  return render(w.encode(text, 0, 0), scale);
}

// The margin of four modules is the quiet zone the QR standard asks for around a symbol.
Grey qr_code(const std::string& text, int scale) {
  ZXing::MultiFormatWriter w(ZXing::BarcodeFormat::QRCode);
  w.setMargin(4);
  return render(w.encode(text, 0, 0), scale);
}

// The pixel at (x, y) moves to row width - 1 - x, column y, so the right-hand column becomes the
// top row: 1 2 3 / 4 5 6 turns into 3 6 / 2 5 / 1 4. EXIF orientation 6, a quarter turn clockwise
// for display, undoes it.
Grey turned_left(const Grey& g) {
  Grey out{g.height, g.width, std::vector<std::uint8_t>(g.px.size())};
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      out.px[static_cast<std::size_t>(g.width - 1 - x) * out.width + y] =
          g.px[static_cast<std::size_t>(y) * g.width + x];
  return out;
}

// One channel of one byte, so the row stride passed last equals the width.
std::string png(const Grey& g) {
  std::string out;
  stbi_write_png_to_func(append, &out, g.width, g.height, 1, g.px.data(), g.width);
  return out;
}

// stb writes three YCbCr components even from one grey channel, so a decoder sees a colour JPEG
// here. For a JPEG with a single component use libjpeg() with channels 1.
std::string jpeg(const Grey& g, int quality) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, g.width, g.height, 1, g.px.data(), quality);
  return out;
}

// libwebp's simple encoders take RGB, so each grey value is repeated three times. A quality of 100
// or more selects the lossless encoder; lossy at 100 can't be had from here.
std::string webp(const Grey& g, int quality) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(g.px.size() * 3);
  for (std::uint8_t v : g.px) rgb.insert(rgb.end(), 3, v);
  std::uint8_t* out = nullptr;
  const std::size_t n = quality >= 100 ? WebPEncodeLosslessRGB(rgb.data(), g.width, g.height, g.width * 3, &out)
                                       : WebPEncodeRGB(rgb.data(), g.width, g.height, g.width * 3,
                                                       static_cast<float>(quality), &out);
  // The bytes are copied out before the release, as the buffer belongs to libwebp and must go back
  // through WebPFree.
  std::string file(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return file;
}

// The first 12 bytes of a simple file are "RIFF", the size and "WEBP"; what remains is the image
// chunk, reused unchanged behind the new header.
std::string webp_with_orientation(const Grey& g, int orientation, bool exif_marker) {
  // The simple file's image chunk, behind a VP8X header that flags EXIF.
  const std::string image = webp(g).substr(12);
  // The VP8X payload is ten bytes: one of flags, three reserved, then width and height, each
  // stored minus one in three bytes.
  std::string vp8x = "VP8X" + le(10, 4) + static_cast<char>(0x08) + std::string(3, '\0') +
                     le(static_cast<std::uint32_t>(g.width - 1), 3) + le(static_cast<std::uint32_t>(g.height - 1), 3);
  std::string exif = (exif_marker ? std::string("Exif\0\0", 6) : std::string()) + tiff_orientation(orientation);
  std::string chunk = "EXIF" + le(static_cast<std::uint32_t>(exif.size()), 4) + exif;
  if (exif.size() & 1) chunk += '\0';
  std::string body = "WEBP" + vp8x + image + chunk;
  // The RIFF size counts everything after itself, "WEBP" included, so it can only be written once
  // the body is complete.
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// PNG's eXIf chunk holds the bare TIFF block, without the "Exif" marker that JPEG puts before it.
std::string png_with_orientation(const Grey& g, int orientation) {
  std::string p = png(g);
  const std::string data = tiff_orientation(orientation);
  std::string chunk = "eXIf" + data;
  // A PNG checksum covers the chunk's type and data but not its length, so it is taken before the
  // length is put in front.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  // After the signature (8 bytes) and the IHDR chunk (25 bytes).
  p.insert(33, be32(static_cast<std::uint32_t>(data.size())) + chunk + be32(static_cast<std::uint32_t>(crc)));
  return p;
}

std::string jpeg_with_orientation(const Grey& g, int orientation) {
  std::string j = jpeg(g);
  const std::string body = std::string("Exif\0\0", 6) + tiff_orientation(orientation);
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 bytes of body give
  // 34, stored as 00 22.
  const std::size_t len = body.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xFF);
  j.insert(2, app1 + body);  // right after SOI
  return j;
}

namespace {

// A photo of the symbol on a card: whole pixels per module, the symbol across
// most of the frame, a card a little warmer than white with a faint
// gradient of light.
std::vector<std::uint8_t> photo_rgb(const Grey& symbol, int width, int height) {
  // The largest whole enlargement that keeps the symbol within four fifths of both sides: 300 x
  // 100 in a frame of 1000 x 800 gives min(2, 6) = 2. It is never below 1, so a symbol larger than
  // the frame is cropped evenly. The symbol must not be empty, as its sides are divisors.
  const int k = std::max(1, std::min(width * 4 / 5 / symbol.width, height * 4 / 5 / symbol.height));
  const int x0 = (width - symbol.width * k) / 2, y0 = (height - symbol.height * k) / 2;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int sx = (x - x0) / k, sy = (y - y0) / k;
      // The tests against x0 and y0 can't be left to sx and sy: division rounds toward zero, so
      // with k = 2 the pixel just left of the symbol would also give sx = 0.
      const bool inside = x >= x0 && y >= y0 && sx < symbol.width && sy < symbol.height;
      // Outside the symbol the light runs from 180 at the top left to at most 219 at the bottom
      // right.
      const int v = inside ? symbol.px[static_cast<std::size_t>(sy) * symbol.width + sx]
                           : 180 + (x + y) * 40 / (width + height);
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // More red and less blue make the warm tint, clamped to a byte: white becomes 255, 255, 243
      // and black 8, 0, 0.
      p[0] = static_cast<std::uint8_t>(std::min(255, v + 8));
      p[1] = static_cast<std::uint8_t>(v);
      p[2] = static_cast<std::uint8_t>(std::max(0, v - 12));
    }
  return rgb;
}

}  // namespace

// Encodes the same pixels as phone_photo_as, but with stb's JPEG writer at quality 90.
std::string phone_photo(const Grey& symbol, int width, int height) {
  const std::vector<std::uint8_t> rgb = photo_rgb(symbol, width, height);
  std::string out;
  stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), 90);
  return out;
}

namespace {

// Length, type, data and checksum in file order. Empty data is valid and gives the closing IEND
// chunk.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// 16-bit RGB, each sample its 8-bit value repeated in both bytes.
std::string png16(const std::vector<std::uint8_t>& rgb, int width, int height) {
  std::string rows;
  // Each row is a filter byte and six bytes per pixel, three samples of two bytes: a 2 x 1 picture
  // takes 13.
  rows.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 6));
  for (int y = 0; y < height; ++y) {
    // Filter type 0: the row's bytes are stored as they are.
    rows += '\0';
    for (int i = 0; i < width * 3; ++i) {
      const char v = static_cast<char>(rgb[static_cast<std::size_t>(y) * width * 3 + i]);
      // Repeating the byte multiplies it by 257, which maps 0 to 0 and 255 to 65535 exactly, so
      // reducing to eight bits gives the old value back.
      rows += v;
      rows += v;
    }
  }
  // compressBound is the worst case; compress2 replaces size with the length really written, and
  // the buffer is then cut to it.
  uLongf size = compressBound(rows.size());
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 6);
  idat.resize(size);
  std::string ihdr = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height));
  // Sixteen bits a sample, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  ihdr += std::string("\x10\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

}  // namespace

std::string libjpeg(const std::vector<std::uint8_t>& px, int width, int height, int channels, bool progressive,
                    bool full_colour, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before the compressor is created, since creation can
  // already report errors. The standard one ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates and grows the output itself; out and size are final only
  // after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults are derived from the input colour space, so that must be set first. Quality, sampling
  // and progression have to come after this call, which would overwrite them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // The defaults give brightness 2 x 2 sampling, which halves the colour planes both ways; 1 x 1
  // stores all three planes at full size.
  if (channels == 3 && full_colour) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // libjpeg's row type isn't const, though the encoder only reads the row. Each write advances
    // next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(&px[static_cast<std::size_t>(c.next_scanline) * width * channels]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string file(reinterpret_cast<const char*>(out), size);
  // Destroying the compressor doesn't release the memory destination's buffer, which was allocated
  // with malloc and is the caller's to free.
  std::free(out);
  return file;
}

// Every kind starts from the same pixels, so differences in reading come from the file format
// alone. The two flags passed to libjpeg() are progressive and full_colour, in that order.
std::string phone_photo_as(const Grey& symbol, int width, int height, PhotoFile kind) {
  const std::vector<std::uint8_t> rgb = photo_rgb(symbol, width, height);
  switch (kind) {
    case PhotoFile::jpeg: return libjpeg(rgb, width, height, 3, false, false);
    case PhotoFile::jpeg_full_colour: return libjpeg(rgb, width, height, 3, false, true);
    case PhotoFile::progressive: return libjpeg(rgb, width, height, 3, true, false);
    case PhotoFile::progressive_full_colour: return libjpeg(rgb, width, height, 3, true, true);
    case PhotoFile::png: {
      std::string out;
      stbi_write_png_to_func(append, &out, width, height, 3, rgb.data(), width * 3);
      return out;
    }
    case PhotoFile::png16: return png16(rgb, width, height);
    case PhotoFile::webp:
    case PhotoFile::webp_lossless: {
      std::uint8_t* out = nullptr;
      const std::size_t n = kind == PhotoFile::webp_lossless
                                ? WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out)
                                : WebPEncodeRGB(rgb.data(), width, height, width * 3, 85.f, &out);
      std::string file(reinterpret_cast<const char*>(out), n);
      WebPFree(out);
      return file;
    }
  }
  return {};
}

// A plain byte search. Scan data can't match by chance, because JPEG follows an FF there with a
// zero or a restart marker, but scans of an embedded or appended picture are counted too.
int scans_in(const std::string& j) {
  int scans = 0;
  for (std::size_t i = j.find("\xFF\xDA"); i != std::string::npos; i = j.find("\xFF\xDA", i + 2)) ++scans;
  return scans;
}

// Copies run from the last start-of-scan marker up to the end-of-image marker. The scan's Huffman
// table lies before that marker and stays in force, so the copies need none of their own. If the
// encoder wrote 6 scans, asking for 32 adds 26; asking for fewer than it wrote adds none.
std::string scan_bomb(int width, int height, int scans) {
  const std::vector<std::uint8_t> flat(static_cast<std::size_t>(width) * height, 128);
  std::string j = libjpeg(flat, width, height, 1, true, false);
  const std::size_t last = j.rfind("\xFF\xDA"), end = j.rfind("\xFF\xD9");
  const std::string scan = j.substr(last, end - last);
  std::string body = j.substr(0, end);
  for (int n = scans_in(j); n < scans; ++n) body += scan;
  return body + "\xFF\xD9";
}

// A 14-byte file header and a 40-byte info header. The declared file size is the 54 bytes really
// present, and the pixel offset points just past them.
std::string bmp_header(int width, int height, int bits) {
  std::string h = "BM" + le(54, 4) + le(0, 4) + le(54, 4);
  h += le(40, 4) + le(static_cast<std::uint32_t>(width), 4) + le(static_cast<std::uint32_t>(height), 4);
  h += le(1, 2) + le(static_cast<std::uint32_t>(bits), 2) + le(0, 4) + le(0, 4);
  h += le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4);
  return h;
}

std::string jpeg_header(int width, int height) {
  // Segment lengths include their own two bytes: the table's 67 is 2 + 1 + 64.
  auto be16 = [](int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  std::string j = "\xFF\xD8";
  j += "\xFF\xDB" + be16(67) + std::string(1, '\0') + std::string(64, '\x01');  // one quantisation table
  // A JPEG frame header names height before width, each in 16 bits. One component follows, with 1
  // x 1 sampling and table 0.
  j += "\xFF\xC0" + be16(11) + "\x08" + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4);
  // One-code Huffman tables: DC difference 0, AC end of block.
  const std::string one_code = std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0');
  // The byte before the code holds class and number: 00 is DC table 0, and 10 below is AC table 0.
  j += "\xFF\xC4" + be16(20) + std::string(1, '\x00') + one_code;
  j += "\xFF\xC4" + be16(20) + std::string(1, '\x10') + one_code;
  j += "\xFF\xDA" + be16(8) + std::string("\x01\x01\x00\x00\x3F\x00", 6);
  // With these tables a block takes two zero bits, so 72 bytes cover 288 blocks of 8 x 8, while a
  // frame of 5000 x 4000 needs 312,500.
  j.append(72, '\0');
  j += "\xFF\xD9";
  return j;
}

namespace {

// Bits written from the lowest of each byte up, as deflate and VP8L read them.
struct BitWriter {
  std::string out;
  int used = 0;  // bits of the last byte taken
  // Bits go in from the lowest of v, a new byte starting when the last is full: put(1, 1) then
  // put(2, 2) leaves the byte 5. Prefix codes are read highest bit first, so callers must send
  // those one bit at a time.
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      if (used == 0) out += '\0';
      if ((v >> i) & 1u) out.back() = static_cast<char>(out.back() | (1 << used));
      used = (used + 1) & 7;
    }
  }
};

}  // namespace

std::string png_of_zeros(int width, int height, int depth, int colour, std::size_t inflated,
                         std::size_t empty_blocks) {
  // Samples per pixel, indexed by PNG colour type; 1 and 5 are not valid types. The colour must
  // lie from 0 to 6.
  static const int samples[] = {1, 0, 3, 1, 2, 0, 4};
  // Zero means not told, so an empty stream can't be asked for. Rows are rounded up to whole bytes
  // behind a filter byte: 64 x 64 grey at 8 bits is 64 * 65 = 4,160, and ten 1-bit pixels take 2
  // bytes.
  if (inflated == 0)
    inflated = static_cast<std::size_t>(height) *
               (1 + (static_cast<std::size_t>(width) * samples[colour] * depth + 7) / 8);
  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  std::string ihdr = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height));
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour);
  ihdr += std::string(3, '\0');
  // Empty fixed-code blocks first (a final-bit, the block type and the end
  // code: ten bits each, four to five bytes), then the rows.
  std::string idat;
  if (empty_blocks > 0) {
    // Four blocks of ten bits fill exactly five bytes, so copies of such a group can be joined as
    // strings. A single block would end inside a byte.
    empty_blocks = (empty_blocks + 3) / 4 * 4;
    BitWriter bits;
    bits.put(0x0178, 16);  // zlib: deflate, 32 KiB window, fastest
    for (int i = 0; i < 4; ++i) bits.put(0b0000000'01'0, 10);
    const std::string four = bits.out.substr(2);
    idat = bits.out.substr(0, 2);
    idat.reserve(2 + empty_blocks / 4 * four.size() + 4096);
    for (std::size_t i = 0; i < empty_blocks / 4; ++i) idat += four;
  }
  // The zeros are fed a megabyte at a time: a bomb's rows are never held.
  z_stream z{};
  // Negative window bits give raw deflate, needed when the zlib header has already been written
  // above. zlib then writes no checksum either, so the Adler-32 is kept here and appended at the
  // end.
  deflateInit2(&z, 9, Z_DEFLATED, empty_blocks > 0 ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
  uLong adler = adler32(0, nullptr, 0);
  std::size_t left = inflated;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t now = std::min(left, zeros.size());
    adler = adler32(adler, zeros.data(), static_cast<uInt>(now));
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(now);
    left -= now;
    // The finish flag goes in with the last piece, which ends both the deflate stream and the
    // outer loop.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean more is waiting, so deflate runs again until it leaves room.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  if (empty_blocks > 0) idat += be32(static_cast<std::uint32_t>(adler));
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

std::string webp_of_groups(int width, int height, int precision, int groups) {
  BitWriter b;
  b.put(0x2f, 8);
  // Both sides are stored minus one in 14 bits, which allows 1 to 16384.
  b.put(static_cast<std::uint32_t>(width - 1), 14);
  b.put(static_cast<std::uint32_t>(height - 1), 14);
  b.put(0, 4);  // no alpha, version 0
  b.put(0, 1);  // no transform
  b.put(0, 1);  // no colour cache
  b.put(1, 1);  // meta prefix codes
  // The field holds the precision minus 2 in three bits, so 2 to 9 can be written.
  b.put(static_cast<std::uint32_t>(precision - 2), 3);
  // The picture of group numbers: no cache; green and red each a code of
  // all 256 values at eight bits, blue, alpha and distance one symbol each.
  b.put(0, 1);
  // Writes a code in which the first 256 symbols have length 8 and the rest none. 256 codes of
  // eight bits use up the code space exactly, as a valid prefix code must.
  auto all_eight_bits = [&](int alphabet) {
    b.put(0, 1);  // a normal code
    b.put(12 - 4, 4);  // code length codes given: 17 18 0 1 2 3 4 5 16 6 7 8
    for (int len : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}) b.put(static_cast<std::uint32_t>(len), 3);
    b.put(0, 1);  // every symbol's length follows: 0 is bit 0, 8 is bit 1
    for (int s = 0; s < alphabet; ++s) b.put(s < 256 ? 1 : 0, 1);
  };
  auto one_symbol = [&] { b.put(0b0001, 4); };  // simple, one symbol of one bit: 0
  // The five codes come in fixed order: green, red, blue, alpha, distance. Green's alphabet also
  // holds the 24 length prefixes of back references, left without codes here.
  all_eight_bits(256 + 24);
  all_eight_bits(256);
  one_symbol();
  one_symbol();
  one_symbol();
  auto eight = [&](int v) {  // canonical codes of equal length are the values, high bit first
    for (int i = 7; i >= 0; --i) b.put(static_cast<std::uint32_t>(v >> i) & 1u, 1);
  };
  // Tiles are rounded up at the edges: 1024 x 1024 at precision 2 is 256 x 256 = 65,536 tiles, at
  // precision 3 it is 16,384.
  const int tiles = ((width + (1 << precision) - 1) >> precision) * ((height + (1 << precision) - 1) >> precision);
  for (int t = 0; t < tiles; ++t) {
    // A decoder takes the highest number named, plus one, as the count of groups. So groups must
    // not pass the tiles, nor 65,536, the most that two bytes can number.
    const int group = t % groups;
    eight(group & 0xFF);  // green
    eight(group >> 8);    // red
  }
  // Every group's five codes one symbol each: the pixels then take no bits.
  for (int g = 0; g < groups; ++g)
    for (int c = 0; c < 5; ++c) one_symbol();
  std::string chunk = "VP8L" + le(static_cast<std::uint32_t>(b.out.size()), 4) + b.out;
  // RIFF chunks start at even offsets; the padding byte is left out of the chunk's own size but
  // counted in the RIFF size.
  if (b.out.size() & 1) chunk += '\0';
  const std::string body = "WEBP" + chunk;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

std::string webp_with_alpha(const Grey& g) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(g.px.size() * 4);
  // Alpha runs from 255 for black to 192 for white. It must not be opaque throughout, or libwebp
  // would leave the alpha channel out.
  for (std::uint8_t v : g.px) rgba.insert(rgba.end(), {v, v, v, static_cast<std::uint8_t>(255 - v / 4)});
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGBA(rgba.data(), g.width, g.height, g.width * 4, 90.f, &out);
  std::string file(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return file;
}

namespace {

// A VP8L image stream (what follows a VP8L header or an ALPH byte) as the
// header above describes it.
std::string stream_with_images() {
  BitWriter b;
  auto one_symbol = [&] { b.put(0b0001, 4); };  // simple, one symbol of one bit: 0
  // A small picture: no colour cache, its five codes one symbol each.
  auto small_picture = [&] {
    // This bit turns the colour cache off. Small pictures have no bit for meta prefix codes, which
    // only the main picture carries.
    b.put(0, 1);
    for (int c = 0; c < 5; ++c) one_symbol();
  };
  for (std::uint32_t transform : {0u, 1u}) {  // predictor, cross colour
    b.put(1, 1);
    b.put(transform, 2);
    // The field stores the block size's exponent minus 2, so 0 means 4. The stream itself names no
    // width or height and its pixels take no bits, so the same bytes serve a picture of any size.
    b.put(0, 3);  // a block of 4 x 4 pixels to each of its pixels
    small_picture();
  }
  b.put(0, 1);  // no more transforms
  b.put(0, 1);  // no colour cache
  b.put(1, 1);  // meta prefix codes, 4 x 4 pixels to each group number
  b.put(0, 3);
  small_picture();
  for (int c = 0; c < 5; ++c) one_symbol();  // the one group
  return b.out;
}

}  // namespace

std::string webp_lossless_with_images(int width, int height) {
  BitWriter h;
  h.put(0x2f, 8);
  h.put(static_cast<std::uint32_t>(width - 1), 14);
  h.put(static_cast<std::uint32_t>(height - 1), 14);
  h.put(0, 4);  // no alpha, version 0
  // The header is 40 bits, exactly five bytes, so the stream can be joined to it as a string.
  const std::string data = h.out + stream_with_images();
  std::string chunk = "VP8L" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
  if (data.size() & 1) chunk += '\0';
  const std::string body = "WEBP" + chunk;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

std::string webp_alpha_with_images(int width, int height) {
  // The colour: a flat grey, encoded by libwebp.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 128);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGB(rgb.data(), width, height, width * 3, 10.f, &out);
  const std::string lossy(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  // Gives the pixels back at once, where clear() would keep the capacity: at 4096 x 4390 that is
  // some 54 MB.
  std::vector<std::uint8_t>().swap(rgb);
  // Offset 12 must be a plain lossy chunk; had libwebp written an extended file, its header would
  // end up inside the one built below.
  if (lossy.size() < 20 || lossy.compare(12, 4, "VP8 ") != 0) throw std::runtime_error("no VP8 chunk");
  const std::string vp8 = lossy.substr(12);
  std::string vp8x = "VP8X" + le(10, 4) + static_cast<char>(0x10) + std::string(3, '\0') +
                     le(static_cast<std::uint32_t>(width - 1), 3) + le(static_cast<std::uint32_t>(height - 1), 3);
  // No filter, no pre-processing, lossless.
  const std::string alpha = std::string(1, '\x01') + stream_with_images();
  // An ALPH stream has no signature or size of its own, and the decoder takes those from the
  // picture. The chunk has to come before the VP8 data it belongs to.
  std::string alph = "ALPH" + le(static_cast<std::uint32_t>(alpha.size()), 4) + alpha;
  if (alpha.size() & 1) alph += '\0';
  const std::string body = "WEBP" + vp8x + alph + vp8;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// The key must start the line and be followed by a colon, so a longer name can't match. stol skips
// the blanks before the number and stops at the unit.
long memory_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(status, line))
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  throw std::runtime_error(std::string("no ") + key + " in /proc/self/status");
}

// Linux resets VmHWM when 5 is written here. The temporary stream is closed at the end of the
// statement, so the reset is done before returning.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace corvance::customers_test
