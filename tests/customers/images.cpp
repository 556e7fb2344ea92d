#include "customers/images.h"

#include <webp/encode.h>
#include <zlib.h>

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

Grey render(const ZXing::BitMatrix& m, int scale) {
  Grey g{m.width() * scale, m.height() * scale, {}};
  g.px.resize(static_cast<std::size_t>(g.width) * g.height);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      g.px[static_cast<std::size_t>(y) * g.width + x] = m.get(x / scale, y / scale) ? 0 : 255;
  return g;
}

void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Big-endian TIFF with one IFD0 entry: Orientation (SHORT).
std::string tiff_orientation(int orientation) {
  std::string t("MM\0\x2a\0\0\0\x08", 8);
  t += std::string("\0\x01", 2);                    // one entry
  t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // tag 0x0112, SHORT, count 1
  t += static_cast<char>(0);
  t += static_cast<char>(orientation);
  t += std::string(2, '\0');
  t += std::string(4, '\0');  // no next IFD
  return t;
}

}  // namespace

Grey pdf417(const std::wstring& text, int scale, bool latin1) {
  ZXing::MultiFormatWriter w(ZXing::BarcodeFormat::PDF417);
  w.setMargin(10);
  if (latin1) w.setEncoding(ZXing::CharacterSet::ISO8859_1);
  return render(w.encode(text, 0, 0), scale);
}

Grey qr_code(const std::string& text, int scale) {
  ZXing::MultiFormatWriter w(ZXing::BarcodeFormat::QRCode);
  w.setMargin(4);
  return render(w.encode(text, 0, 0), scale);
}

Grey turned_left(const Grey& g) {
  Grey out{g.height, g.width, std::vector<std::uint8_t>(g.px.size())};
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      out.px[static_cast<std::size_t>(g.width - 1 - x) * out.width + y] =
          g.px[static_cast<std::size_t>(y) * g.width + x];
  return out;
}

std::string png(const Grey& g) {
  std::string out;
  stbi_write_png_to_func(append, &out, g.width, g.height, 1, g.px.data(), g.width);
  return out;
}

std::string jpeg(const Grey& g, int quality) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, g.width, g.height, 1, g.px.data(), quality);
  return out;
}

std::string webp(const Grey& g, int quality) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(g.px.size() * 3);
  for (std::uint8_t v : g.px) rgb.insert(rgb.end(), 3, v);
  std::uint8_t* out = nullptr;
  const std::size_t n = quality >= 100 ? WebPEncodeLosslessRGB(rgb.data(), g.width, g.height, g.width * 3, &out)
                                       : WebPEncodeRGB(rgb.data(), g.width, g.height, g.width * 3,
                                                       static_cast<float>(quality), &out);
  std::string file(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return file;
}

std::string webp_with_orientation(const Grey& g, int orientation, bool exif_marker) {
  // The simple file's image chunk, behind a VP8X header that flags EXIF.
  const std::string image = webp(g).substr(12);
  std::string vp8x = "VP8X" + le(10, 4) + static_cast<char>(0x08) + std::string(3, '\0') +
                     le(static_cast<std::uint32_t>(g.width - 1), 3) + le(static_cast<std::uint32_t>(g.height - 1), 3);
  std::string exif = (exif_marker ? std::string("Exif\0\0", 6) : std::string()) + tiff_orientation(orientation);
  std::string chunk = "EXIF" + le(static_cast<std::uint32_t>(exif.size()), 4) + exif;
  if (exif.size() & 1) chunk += '\0';
  std::string body = "WEBP" + vp8x + image + chunk;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

std::string png_with_orientation(const Grey& g, int orientation) {
  std::string p = png(g);
  const std::string data = tiff_orientation(orientation);
  std::string chunk = "eXIf" + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  // After the signature (8 bytes) and the IHDR chunk (25 bytes).
  p.insert(33, be32(static_cast<std::uint32_t>(data.size())) + chunk + be32(static_cast<std::uint32_t>(crc)));
  return p;
}

std::string jpeg_with_orientation(const Grey& g, int orientation) {
  std::string j = jpeg(g);
  const std::string body = std::string("Exif\0\0", 6) + tiff_orientation(orientation);
  const std::size_t len = body.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xFF);
  j.insert(2, app1 + body);  // right after SOI
  return j;
}

}  // namespace corvance::customers_test
