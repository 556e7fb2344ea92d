#include "integrations/id_scan/picture_header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <webp/decode.h>

#include "integrations/id_scan/vp8l_stream.h"

namespace corvance::picture_header {

namespace {

// No JPEG stores fewer bytes than this many pixels' worth: every 8 x 8 block
// of luma costs at least one bit of DC code, even in a progressive file
// whose AC bands are one end-of-band run (one byte per 512 pixels); half of
// that leaves room to spare.
constexpr long long kJpegPixelsPerByte = 1024;
// Deflate expands a byte into at most 1032 (a 258-byte copy for two bits);
// rounded up.
constexpr long long kDeflateMaxRatio = 1100;
// The decoding tables of one prefix-code group at their largest (with the
// colour cache at its largest), in bytes.
constexpr std::size_t kGroupTableBytes = 20 * 1024;
// The lossless decoder's rows of ARGB words beside the picture's: those it
// has decoded but not yet given out, and the row above them.
constexpr std::size_t kArgbCacheRows = 17;

std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Inspection with(Verdict v, const Header& h) { return Inspection{.verdict = v, .header = h}; }

// The caps, with the pixel count first so that the byte count can't overflow.
bool too_large(const Header& h) {
  return h.pixels() > kMaxPixels || h.decoded_bytes() > kMaxDecodedBytes;
}

bool is_jpeg(std::string_view d) {
  return d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xFF &&
         static_cast<unsigned char>(d[1]) == 0xD8 && static_cast<unsigned char>(d[2]) == 0xFF;
}
bool is_png(std::string_view d) { return d.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool is_webp(std::string_view d) {
  return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP";
}

// A scan's entropy-coded data runs to the next marker: 0xFF followed by
// anything but a stuffed zero, a restart marker or another fill byte.
// Returns where that marker's 0xFF stands, or npos when the file ends first.
std::size_t skip_scan_data(const unsigned char* p, std::size_t n, std::size_t i) {
  for (;;) {
    const void* ff = i < n ? std::memchr(p + i, 0xFF, n - i) : nullptr;
    if (!ff) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - p);
    if (i + 1 >= n) return std::string_view::npos;
    const unsigned char b = p[i + 1];
    if (b == 0xFF) ++i;
    else if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) i += 2;
    else return i;
  }
}

// After the end of image may come padding, a camera's own trailer, or
// another whole picture (a phone's preview or depth map, starting with its
// own start of image) that the decoder never reads; any other marker there
// is a stream that goes on past its end.
Verdict after_the_end(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i < n && p[i] == 0x00) ++i;
  if (i < n && p[i] == 0xFF) {
    while (i < n && p[i] == 0xFF) ++i;
    if (i < n && p[i] != 0xD8) return Verdict::past_the_end;
  }
  return Verdict::ok;
}

// The frame header: its size, components and their sampling. Only
// baseline, extended and progressive Huffman frames (SOF0 to SOF2) of 8-bit
// samples are decoded here.
Verdict read_frame(const unsigned char* seg, std::size_t len, unsigned char marker, Header& h) {
  if (len < 8) return Verdict::not_a_picture;
  const int components = seg[7];
  h.height = static_cast<int>(be16(seg + 3));
  h.width = static_cast<int>(be16(seg + 5));
  h.bytes_per_pixel = components;
  h.grey = components == 1;
  h.progressive = marker == 0xC2;
  // Lossless and arithmetic-coded frames, other precisions and a height
  // left to a later marker are not read.
  if (marker > 0xC2 || seg[2] != 8 || h.width == 0 || h.height == 0 ||
      (components != 1 && components != 3 && components != 4) || len < 8 + 3 * static_cast<std::size_t>(components))
    return Verdict::not_a_picture;
  int hmax = 1, vmax = 1;
  for (int c = 0; c < components; ++c) {
    const int hs = seg[9 + 3 * c] >> 4, vs = seg[9 + 3 * c] & 0x0F;
    if (hs < 1 || hs > 4 || vs < 1 || vs > 4) return Verdict::not_a_picture;
    hmax = std::max(hmax, hs);
    vmax = std::max(vmax, vs);
  }
  h.samples = 0;
  for (int c = 0; c < components; ++c) {
    const long long hs = seg[9 + 3 * c] >> 4, vs = seg[9 + 3 * c] & 0x0F;
    h.samples += ((h.width * hs + hmax - 1) / hmax) * ((h.height * vs + vmax - 1) / vmax);
  }
  // The samples as stored against the cap of every picture; a progressive
  // frame's coefficients besides them against their own.
  if (h.pixels() > kMaxPixels || h.samples > kMaxDecodedBytes) return Verdict::too_large;
  if (h.progressive && h.decoded_bytes() > kMaxProgressiveBytes) return Verdict::too_large;
  return Verdict::ok;
}

// Every marker segment is walked, and every scan's data skipped, up to the
// end of image: one frame, at most kMaxScans scans, each segment whole.
Inspection inspect_jpeg(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  const std::size_t n = d.size();
  Header h{.format = Format::jpeg};
  bool framed = false;
  std::size_t i = 2;
  for (;;) {
    if (i >= n) return with(Verdict::cut_short, h);
    if (p[i] != 0xFF) return with(Verdict::not_a_picture, h);
    while (i < n && p[i] == 0xFF) ++i;  // fill bytes
    if (i >= n) return with(Verdict::cut_short, h);
    const unsigned char marker = p[i++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9) {
      if (!framed || h.scans == 0) return with(Verdict::cut_short, h);
      return with(after_the_end(p, n, i), h);
    }
    if (marker == 0xD8 || marker == 0x00) return with(Verdict::not_a_picture, h);
    if (n - i < 2) return with(Verdict::cut_short, h);
    const std::size_t len = be16(p + i);
    if (len < 2) return with(Verdict::not_a_picture, h);
    if (len > n - i) return with(Verdict::cut_short, h);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (framed) return with(Verdict::not_a_picture, h);  // one frame to a file
      const Verdict v = read_frame(p + i, len, marker, h);
      if (v != Verdict::ok) return with(v, h);
      if (static_cast<long long>(n) < h.pixels() / kJpegPixelsPerByte) return with(Verdict::cut_short, h);
      framed = true;
    } else if (marker == 0xDA) {
      if (!framed) return with(Verdict::not_a_picture, h);
      if (++h.scans > kMaxScans) return with(Verdict::too_many_scans, h);
      i = skip_scan_data(p, n, i + len);
      if (i == std::string_view::npos) return with(Verdict::cut_short, h);
      continue;
    }
    i += len;
  }
}

// IHDR first; then every chunk must lie within the file up to IEND, and
// the image data must be enough to inflate to the rows the header declares,
// and no more than an encoder writes for them.
Inspection inspect_png(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  const std::size_t n = d.size();
  Header h{.format = Format::png};
  if (n < 33) return with(Verdict::cut_short, h);
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return with(Verdict::not_a_picture, h);
  const std::uint32_t w = be32(p + 16), ht = be32(p + 20);
  const int depth = p[24], colour = p[25];
  const bool low_depth = depth == 1 || depth == 2 || depth == 4;
  int file_samples = 0;
  bool depth_ok = depth == 8 || depth == 16;
  switch (colour) {
    case 0: file_samples = 1; depth_ok = depth_ok || low_depth; break;
    case 2: file_samples = 3; break;
    case 3: file_samples = 1; depth_ok = depth == 8 || low_depth; break;
    case 4: file_samples = 2; break;
    case 6: file_samples = 4; break;
    default: break;
  }
  if (file_samples == 0 || !depth_ok || w == 0 || ht == 0 || w > INT32_MAX || ht > INT32_MAX)
    return with(Verdict::not_a_picture, h);
  h.width = static_cast<int>(w);
  h.height = static_cast<int>(ht);
  // A palette becomes RGB or RGBA as it is decoded.
  h.bytes_per_pixel = colour == 3 ? 4 : file_samples * (depth == 16 ? 2 : 1);
  h.grey = colour == 0;
  h.interlaced = p[28] != 0;
  if (too_large(h)) return with(Verdict::too_large, h);

  long long compressed = 0;
  bool ended = false;
  for (std::size_t i = 8; !ended && n - i >= 12;) {
    const std::size_t len = be32(p + i);
    if (len > n - i - 12) return with(Verdict::cut_short, h);
    if (std::memcmp(p + i + 4, "IDAT", 4) == 0) compressed += static_cast<long long>(len);
    ended = std::memcmp(p + i + 4, "IEND", 4) == 0;
    i += 12 + len;
  }
  const long long row_bytes = (static_cast<long long>(w) * file_samples * depth + 7) / 8;
  const long long raw = static_cast<long long>(ht) * (1 + row_bytes);
  if (!ended || compressed == 0 || compressed * kDeflateMaxRatio < raw) return with(Verdict::cut_short, h);
  h.compressed = compressed;
  if (compressed > raw + raw / 4 + kPngDataSlack) return with(Verdict::too_much_data, h);
  return with(Verdict::ok, h);
}

Inspection inspect_webp(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  Header h{.format = Format::webp};
  const std::uint32_t riff = le32(p + 4);
  if (riff < 4 || riff > d.size() - 8) return with(Verdict::cut_short, h);
  WebPBitstreamFeatures f;
  const VP8StatusCode status = WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), &f);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) return with(Verdict::cut_short, h);
  if (status != VP8_STATUS_OK || f.has_animation || f.width <= 0 || f.height <= 0)
    return with(Verdict::not_a_picture, h);
  h.width = f.width;
  h.height = f.height;
  // The lossless decoder keeps the whole picture as ARGB words.
  h.bytes_per_pixel = f.format == 2 || f.has_alpha ? 4 : 3;
  h.lossless = f.format == 2;
  if (too_large(h)) return with(Verdict::too_large, h);
  // The lossless streams: the picture's own, or a lossy picture's alpha.
  const std::size_t n = d.size();
  for (std::size_t i = 12; i + 8 <= n;) {
    const std::string_view type = d.substr(i, 4);
    const std::size_t len = std::min<std::size_t>(le32(p + i + 4), n - i - 8);
    const std::string_view payload = d.substr(i + 8, len);
    std::string_view stream;
    if (type == "VP8L" && len >= 5) stream = payload.substr(5);
    else if (type == "ALPH" && !h.lossless) {
      h.alpha_plane = true;
      if (len >= 1 && (payload[0] & 3) == 1) {
        stream = payload.substr(1);
        h.alpha_stream = true;
      }
    }
    if (!stream.empty()) {
      const vp8l_stream::Groups g = vp8l_stream::prefix_groups(stream, h.width, h.height);
      if (g.walk == vp8l_stream::Walk::cut_short) return with(Verdict::cut_short, h);
      if (g.walk == vp8l_stream::Walk::malformed) return with(Verdict::not_a_picture, h);
      h.prefix_groups = std::max(h.prefix_groups, g.groups);
      h.stream_words += g.image_words;
      if (h.prefix_groups > kMaxPrefixGroups) return with(Verdict::too_many_groups, h);
    }
    i += 8 + len + (len & 1);
  }
  return with(Verdict::ok, h);
}

}  // namespace

std::size_t decode_memory(const Header& h) {
  const std::size_t slack = std::size_t{8} << 20;
  const auto pixels = static_cast<std::size_t>(h.pixels());
  std::size_t bytes = 0;
  switch (h.format) {
    case Format::jpeg:
      // Every component's samples (with a progressive frame's coefficients)
      // and the luma picture made from them.
      bytes = static_cast<std::size_t>(h.decoded_bytes()) + pixels;
      break;
    case Format::png:
      // The compressed data gathered (grown by doubling), the inflated rows
      // and the picture as stored (with an interlaced pass beside it); the
      // luma copy comes once the rows are gone.
      bytes = 2 * static_cast<std::size_t>(h.compressed) +
              (h.interlaced ? 3 : 2) * static_cast<std::size_t>(h.decoded_bytes()) +
              static_cast<std::size_t>(h.height);
      break;
    case Format::webp: {
      // Luma and the two quarter-size chroma planes. A lossless stream (the
      // picture's own, or a lossy picture's alpha) is decoded into ARGB
      // words of the whole picture and rows of a cache after them, beside
      // its small pictures and its groups' tables. A lossy picture's alpha
      // plane is held whole twice: in the lossy decoder's own memory and as
      // the plane the alpha decoder writes.
      const std::size_t argb = 4 * (pixels + kArgbCacheRows * static_cast<std::size_t>(h.width));
      bytes = pixels * 3 / 2 + (h.lossless ? argb : 0) + (h.alpha_plane ? 2 * pixels : 0) +
              (h.alpha_stream ? argb : 0) + 4 * static_cast<std::size_t>(h.stream_words) +
              static_cast<std::size_t>(h.prefix_groups) * kGroupTableBytes;
      break;
    }
  }
  return std::min(bytes + slack, kDecodeMemory);
}

Inspection inspect(std::string_view data) {
  if (is_jpeg(data)) return inspect_jpeg(data);
  if (is_png(data)) return inspect_png(data);
  if (is_webp(data)) return inspect_webp(data);
  return {};
}

}  // namespace corvance::picture_header
