// Writes the pictures bench/photos.sh sends to the barcode scan: a normal
// photo, the worst cases the picture gate lets through or refuses, each
// beside a normal photo of the same size. Built by the script itself:
//
//   g++ -O2 -std=c++20 bench/pictures.cpp -ljpeg -lz -o pictures && ./pictures DIR
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE and size_t
#include <zlib.h>

namespace {

// A photo-like picture: a light card with a gradient and dark bars, so the
// encoder has real detail to code.
std::vector<unsigned char> photo(int w, int h, int channels) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool bar = ((x / 7) % 3 == 0) && y > h / 4 && y < 3 * h / 4;
      const int v = bar ? 30 : 170 + (x + y) * 60 / (w + h);
      for (int c = 0; c < channels; ++c)
        px[(static_cast<std::size_t>(y) * w + x) * channels + c] = static_cast<unsigned char>(v - 10 * c);
    }
  return px;
}

std::string jpeg(const std::vector<unsigned char>& px, int w, int h, int channels, bool progressive,
                 bool full_colour) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (channels == 3 && full_colour) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&px[static_cast<std::size_t>(c.next_scanline) * w * channels]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string file(reinterpret_cast<char*>(out), size);
  std::free(out);
  return file;
}

// A flat grey progressive JPEG whose last scan (an AC refinement of a few
// dozen bytes) is repeated until the file holds `scans` scans.
std::string scan_bomb(int w, int h, int scans) {
  std::string j = jpeg(std::vector<unsigned char>(static_cast<std::size_t>(w) * h, 128), w, h, 1, true, false);
  const std::size_t last = j.rfind("\xFF\xDA"), end = j.rfind("\xFF\xD9");
  const std::string scan = j.substr(last, end - last);
  std::string body = j.substr(0, end);
  int have = 0;
  for (std::size_t i = j.find("\xFF\xDA"); i != std::string::npos; i = j.find("\xFF\xDA", i + 2)) ++have;
  for (; have < scans; ++have) body += scan;
  return body + "\xFF\xD9";
}

// Bits from the lowest of each byte up, as deflate and VP8L read them.
struct Bits {
  std::string out;
  int used = 0;
  void put(unsigned v, int n) {
    for (int i = 0; i < n; ++i) {
      if (used == 0) out += '\0';
      if ((v >> i) & 1u) out.back() = static_cast<char>(out.back() | (1 << used));
      used = (used + 1) & 7;
    }
  }
};

std::string be32(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(unsigned v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A grey PNG whose one IDAT is a zlib stream of `blocks` empty fixed-code
// deflate blocks (ten bits each), then its rows of zeros.
std::string empty_blocks_png(int w, int h, std::size_t blocks) {
  Bits four;
  for (int i = 0; i < 4; ++i) four.put(0b0000000'01'0, 10);
  std::string idat("\x78\x01", 2);
  for (std::size_t i = 0; i < blocks / 4; ++i) idat += four.out;
  const std::vector<unsigned char> rows(static_cast<std::size_t>(h) * (w + 1), 0);
  std::vector<unsigned char> packed(compressBound(rows.size()));
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<unsigned char*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  idat.append(reinterpret_cast<char*>(packed.data()), z.total_out);
  deflateEnd(&z);
  idat += be32(static_cast<unsigned>(adler32(adler32(0, nullptr, 0), rows.data(), static_cast<uInt>(rows.size()))));
  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<unsigned>(data.size())) + body +
           be32(static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  const std::string ihdr = be32(static_cast<unsigned>(w)) + be32(static_cast<unsigned>(h)) + std::string("\x08\0\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A lossless WebP whose every 2^precision square tile has prefix codes of
// its own, `groups` of them used in turn (all codes one symbol: the pixels
// take no bits).
std::string prefix_group_webp(int w, int h, int precision, int groups) {
  Bits b;
  b.put(0x2f, 8);
  b.put(static_cast<unsigned>(w - 1), 14);
  b.put(static_cast<unsigned>(h - 1), 14);
  b.put(0, 4);
  b.put(0, 1);  // no transform
  b.put(0, 1);  // no colour cache
  b.put(1, 1);  // meta prefix codes
  b.put(static_cast<unsigned>(precision - 2), 3);
  b.put(0, 1);  // the group picture: no cache
  auto all_eight_bits = [&](int alphabet) {
    b.put(0, 1);
    b.put(8, 4);  // 12 code length codes: lengths 0 and 8 a bit each
    for (int len : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}) b.put(static_cast<unsigned>(len), 3);
    b.put(0, 1);
    for (int s = 0; s < alphabet; ++s) b.put(s < 256 ? 1 : 0, 1);
  };
  auto one_symbol = [&] { b.put(0b0001, 4); };
  all_eight_bits(280);
  all_eight_bits(256);
  one_symbol();
  one_symbol();
  one_symbol();
  const int tiles = ((w + (1 << precision) - 1) >> precision) * ((h + (1 << precision) - 1) >> precision);
  for (int t = 0; t < tiles; ++t)
    for (int v : {t % groups & 0xFF, t % groups >> 8})
      for (int i = 7; i >= 0; --i) b.put(static_cast<unsigned>(v >> i) & 1u, 1);
  for (int g = 0; g < groups * 5; ++g) one_symbol();
  std::string chunk = "VP8L" + le32(static_cast<unsigned>(b.out.size())) + b.out;
  if (b.out.size() & 1) chunk += '\0';
  return "RIFF" + le32(static_cast<unsigned>(chunk.size() + 4)) + "WEBP" + chunk;
}

void put(const std::string& dir, const char* name, const std::string& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const int big = 4896, cap = 3648;
  put(dir, "grey_24mp_baseline.jpg", jpeg(photo(big, big, 1), big, big, 1, false, false));
  put(dir, "grey_24mp_bomb_2000_scans.jpg", scan_bomb(big, big, 2000));
  put(dir, "grey_24mp_bomb_32_scans.jpg", scan_bomb(big, big, 32));
  put(dir, "colour_24mp_444_baseline.jpg", jpeg(photo(big, big, 3), big, big, 3, false, true));
  put(dir, "colour_24mp_444_progressive.jpg", jpeg(photo(big, big, 3), big, big, 3, true, true));
  put(dir, "colour_13mp_444_baseline.jpg", jpeg(photo(cap, cap, 3), cap, cap, 3, false, true));
  put(dir, "colour_13mp_444_progressive.jpg", jpeg(photo(cap, cap, 3), cap, cap, 3, true, true));
  put(dir, "colour_24mp_420_baseline.jpg", jpeg(photo(6000, 4000, 3), 6000, 4000, 3, false, false));
  put(dir, "colour_24mp_420_progressive.jpg", jpeg(photo(6000, 4000, 3), 6000, 4000, 3, true, false));
  put(dir, "colour_12mp_420_baseline.jpg", jpeg(photo(4032, 3024, 3), 4032, 3024, 3, false, false));
  // 7.9 million empty deflate blocks: in 64 x 64 grey (refused from the
  // walk), and behind 10 megapixels of grey rows (let through: the decode
  // runs until its deadline).
  put(dir, "grey_64px_png_empty_blocks.png", empty_blocks_png(64, 64, 7'900'000));
  put(dir, "grey_10mp_png_empty_blocks.png", empty_blocks_png(4000, 2500, 7'900'000));
  // 1024 x 1024 lossless at precision 2: 65,536 groups; the same at 256.
  put(dir, "lossless_1mp_65536_groups.webp", prefix_group_webp(1024, 1024, 2, 65536));
  put(dir, "lossless_1mp_256_groups.webp", prefix_group_webp(1024, 1024, 2, 256));
  return 0;
}
