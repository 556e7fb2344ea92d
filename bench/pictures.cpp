// Writes the pictures bench/photos.sh sends to the barcode scan: a normal
// photo, the worst cases the picture gate lets through or refuses, each
// beside a normal photo of the same size. Built by the script itself:
//
//   g++ -O2 -std=c++20 bench/pictures.cpp -ljpeg -o pictures && ./pictures DIR
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE and size_t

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
  return 0;
}
