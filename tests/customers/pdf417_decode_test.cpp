// Reading PDF417 symbols from pictures, with the EXIF orientation applied.
#include <gtest/gtest.h>

#include <cstdio>

#include "customers/images.h"
#include "integrations/id_scan/pdf417_decode.h"
#include "integrations/id_scan/picture_decode.h"
#include "integrations/id_scan/picture_header.h"
#include "support/resident_memory.h"

namespace corvance {
namespace {

using namespace customers_test;
using pdf417_decode::decode_pdf417;

// The same text twice, wide for the barcode writer and UTF-8 for comparing with what is decoded.
// Change both together.
const std::wstring kPayload = L"@\n\x1e\rANSI 636032080002DL00410288ZM03290015DLDAQD1234567\nDCSSMITH\n";
const std::string kPayloadUtf8 = "@\n\x1e\rANSI 636032080002DL00410288ZM03290015DLDAQD1234567\nDCSSMITH\n";

// WebP is tried at the default quality and at 100, which webp() encodes losslessly, so both of its
// bitstreams are read.
TEST(Pdf417Decode, ReadsTheSymbolFromPngJpegAndWebp) {
  const Grey symbol = pdf417(kPayload);
  EXPECT_EQ(decode_pdf417(png(symbol)), kPayloadUtf8);
  EXPECT_EQ(decode_pdf417(jpeg(symbol)), kPayloadUtf8);
  EXPECT_EQ(decode_pdf417(webp(symbol)), kPayloadUtf8);
  EXPECT_EQ(decode_pdf417(webp(symbol, 100)), kPayloadUtf8);
}

// With the last argument true the symbol carries single bytes. The decoder's text is UTF-8, so E9
// is expected as C3 A9 and FF as C3 BF.
TEST(Pdf417Decode, RawBytesAreOneCharacterPerByte) {
  // é (0xE9) and ÿ (0xFF) as ISO-8859-1 bytes come back as U+00E9 and U+00FF.
  const Grey symbol = pdf417(L"DAQX1\nDCSRen\u00e9\u00ff\n", 3, true);
  EXPECT_EQ(decode_pdf417(png(symbol)), "DAQX1\nDCSRen\xC3\xA9\xC3\xBF\n");
}

TEST(Pdf417Decode, NothingReadableGivesNone) {
  EXPECT_EQ(decode_pdf417(""), std::nullopt);
  EXPECT_EQ(decode_pdf417("definitely not an image"), std::nullopt);
  // The loop variable is a copy because each file is cut to half its length in place.
  for (std::string truncated : {png(pdf417(kPayload)), webp(pdf417(kPayload)), webp(pdf417(kPayload), 100)}) {
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(decode_pdf417(truncated), std::nullopt);
  }
  EXPECT_EQ(decode_pdf417(webp(pdf417(kPayload)).substr(0, 30)), std::nullopt);  // the header alone
  // The picture itself is whole and holds a symbol; only the kind of symbol is wrong.
  EXPECT_EQ(decode_pdf417(png(qr_code("DAQD1234567"))), std::nullopt);  // not a PDF417
}

// The switch outlives a single call, so the test has to turn it back on for those that follow.
// EXPECT rather than ASSERT lets it reach that line even after a failure.
TEST(Pdf417Decode, UnavailableDecodesNothing) {
  const std::string image = png(pdf417(kPayload));
  pdf417_decode::set_available(false);
  EXPECT_FALSE(pdf417_decode::is_available());
  EXPECT_EQ(decode_pdf417(image), std::nullopt);
  pdf417_decode::set_available(true);
  EXPECT_EQ(decode_pdf417(image), kPayloadUtf8);
}

TEST(Pdf417Decode, ExifOrientationTurnsThePictureUpright) {
  // 3 x 2 picture:  1 2 3 / 4 5 6
  const Grey g{3, 2, {10, 20, 30, 40, 50, 60}};
  struct Case {
    int orientation, width, height;
    std::vector<std::uint8_t> px;
  };
  // Values 1 to 4 keep the sides: as stored, mirrored, turned half round, flipped top to bottom.
  // Values 5 to 8 swap them: 6 turns clockwise, so the left column read upwards, 40 10, becomes
  // the first row; 8 turns the other way, and 5 and 7 mirror across the diagonals.
  const std::vector<Case> cases = {
      {1, 3, 2, {10, 20, 30, 40, 50, 60}}, {2, 3, 2, {30, 20, 10, 60, 50, 40}},
      {3, 3, 2, {60, 50, 40, 30, 20, 10}}, {4, 3, 2, {40, 50, 60, 10, 20, 30}},
      {5, 2, 3, {10, 40, 20, 50, 30, 60}}, {6, 2, 3, {40, 10, 50, 20, 60, 30}},
      {7, 2, 3, {60, 30, 50, 20, 40, 10}}, {8, 2, 3, {30, 60, 20, 50, 10, 40}},
  };
  for (const auto& c : cases) {
    const std::string file = png_with_orientation(g, c.orientation);
    EXPECT_EQ(picture_decode::exif_orientation(file), c.orientation);
    auto img = picture_decode::load_upright(file);
    // Has to be ASSERT, since the lines after it dereference the picture.
    ASSERT_TRUE(img) << c.orientation;
    EXPECT_EQ(img->channels, 1);
    EXPECT_EQ(img->width, c.width) << c.orientation;
    EXPECT_EQ(img->height, c.height) << c.orientation;
    EXPECT_EQ(std::vector<std::uint8_t>(img->pixels.begin(), img->pixels.end()), c.px) << c.orientation;
  }
  // A file without an orientation counts as 1, upright.
  EXPECT_EQ(picture_decode::exif_orientation(png(g)), 1);
}

// The symbol is stored turned anticlockwise and marked 6, which asks for a clockwise turn. The
// WebP is tried with and without the "Exif" marker in front of its TIFF block.
TEST(Pdf417Decode, SidewaysPhotoIsTurnedBeforeReading) {
  const Grey upright = pdf417(kPayload);
  const Grey sideways = turned_left(upright);
  for (const std::string& photo : {jpeg_with_orientation(sideways, 6), webp_with_orientation(sideways, 6),
                                   webp_with_orientation(sideways, 6, true)}) {
    EXPECT_EQ(picture_decode::exif_orientation(photo), 6);
    auto img = picture_decode::load_upright(photo);
    ASSERT_TRUE(img);
    // Getting the upright sides back shows that they were swapped on loading; reading the symbol
    // alone wouldn't, as a barcode reader may cope with a turned one.
    EXPECT_EQ(img->width, upright.width);
    EXPECT_EQ(img->height, upright.height);
    EXPECT_EQ(decode_pdf417(photo), kPayloadUtf8);
  }
  EXPECT_EQ(picture_decode::exif_orientation(webp(upright)), 1);
}

TEST(Pdf417Decode, LargePhotosAreReadFromAShrunkCopyAndHugeOnesRefused) {
  // The symbol as a high-resolution camera sees it: every pixel 10 x 10.
  const Grey symbol = pdf417(kPayload);
  // On top of the three pixels per module that pdf417 draws, this makes 30 per module.
  const int k = 10;
  Grey big{symbol.width * k, symbol.height * k, {}};
  big.px.resize(static_cast<std::size_t>(big.width) * big.height);
  for (int y = 0; y < big.height; ++y)
    for (int x = 0; x < big.width; ++x)
      big.px[static_cast<std::size_t>(y) * big.width + x] = symbol.px[(y / k) * symbol.width + x / k];
  // Keeps the case meaningful: should the payload become shorter, the picture might no longer need
  // shrinking.
  ASSERT_GT(big.width, 2400);
  const std::string photo = png(big);
  // The second argument caps the longer side. Decoding the full file afterwards goes through
  // decode_pdf417's own choice of size.
  auto shrunk = picture_decode::load_upright(photo, 1000);
  ASSERT_TRUE(shrunk);
  EXPECT_LE(std::max(shrunk->width, shrunk->height), 1000);
  // One byte per pixel, with no padding between rows.
  EXPECT_EQ(shrunk->pixels.size(), static_cast<std::size_t>(shrunk->width) * shrunk->height);
  EXPECT_EQ(decode_pdf417(photo), kPayloadUtf8);
  const std::string webp_photo = webp(big);
  shrunk = picture_decode::load_upright(webp_photo, 1000);
  ASSERT_TRUE(shrunk);
  EXPECT_LE(std::max(shrunk->width, shrunk->height), 1000);
  EXPECT_EQ(decode_pdf417(webp_photo), kPayloadUtf8);

  // A picture whose header claims 60 million pixels is refused unread.
  std::string huge = png(symbol);
  // Big-endian, 0x1E40 = 7744, and 7744 x 7744 is 59,969,536 pixels.
  const unsigned char side[4] = {0x00, 0x00, 0x1e, 0x40};  // 7744
  // Width and height are at bytes 16 and 20, after the signature (8), the chunk length (4) and its
  // type (4).
  huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
  huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
  EXPECT_EQ(picture_decode::load_upright(huge), std::nullopt);
  EXPECT_EQ(decode_pdf417(huge), std::nullopt);

  // The same in a lossless WebP: 14-bit width and height minus one, after
  // the one-byte signature of the VP8L chunk.
  std::string huge_webp = webp(symbol, 100);
  // The offsets below hold only for a simple lossless file: chunk type at 12, its size at 16,
  // signature byte at 20, packed sides from 21.
  ASSERT_EQ(huge_webp.substr(12, 4), "VP8L");
  // Width fills bits 0 to 13 and height bits 14 to 27; the top four bits, alpha and version, are
  // kept from the file's own last byte.
  const std::uint32_t bits = (7743u) | (7743u << 14) | (static_cast<std::uint8_t>(huge_webp[24]) & 0xF0u) << 24;
  for (int i = 0; i < 4; ++i) huge_webp[21 + i] = static_cast<char>(bits >> (8 * i));
  EXPECT_EQ(picture_decode::load_upright(huge_webp), std::nullopt);
}

TEST(PictureHeader, FormatSizeAndCostAreReadFromTheHeaderAlone) {
  using picture_header::Format;
  using picture_header::Verdict;
  const Grey symbol = pdf417(kPayload);
  const std::string good_png = png(symbol);
  const std::string baseline = jpeg(symbol);
  // One component, unlike the stb file above, which has three.
  const std::string progressive = libjpeg(symbol.px, symbol.width, symbol.height, 1, true, false);
  Grey noise{256, 256, {}};
  std::uint32_t seed = 1;
  // A fixed generator started from 1, so the noise is the same each run. The top byte is taken
  // because the low bits of such a generator repeat quickly.
  for (int i = 0; i < 256 * 256; ++i) noise.px.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24));
  // The RIFF sizes mended to the cut, so that only the stream falls short.
  std::string cut_groups = webp_of_groups(1024, 1024, 2, 65536).substr(0, 4000);
  // For a file of 4,000 bytes the RIFF size becomes 3,992 and the chunk size 3,980, each counting
  // what follows it. Without this the file would be cut short by its sizes already and the stream
  // never examined.
  for (int i = 0; i < 4; ++i) {
    cut_groups[4 + i] = static_cast<char>((cut_groups.size() - 8) >> (8 * i));
    cut_groups[16 + i] = static_cast<char>((cut_groups.size() - 20) >> (8 * i));
  }
  // A case that leaves decoded_bytes at -1 is checked for its verdict alone.
  struct Case {
    std::string what, bytes;
    Verdict verdict;
    long long decoded_bytes = -1;  // checked when given
  };
  // Most limits are tried on both sides: 24,000,000 pixels pass and one more doesn't, 32 scans
  // pass and 33 don't. The palette picture has only 20,250,000 pixels, but at four bytes each it
  // needs 81,000,000, above the 72,000,000 that pass as 16-bit RGBA. The grey progressive JPEG
  // counts three bytes a pixel, one for the sample and two for its coefficient. Empty blocks take
  // ten bits each, so 52,000 of them are 65,000 bytes and 60,000 are 75,000.
  const std::vector<Case> cases = {
      {"PNG", good_png, Verdict::ok, static_cast<long long>(symbol.width) * symbol.height},
      {"JPEG (written as YCbCr)", jpeg(symbol), Verdict::ok, 3LL * symbol.width * symbol.height},
      {"lossless WebP, held as ARGB", webp(symbol, 100), Verdict::ok, 4LL * symbol.width * symbol.height},
      {"lossy WebP", webp(symbol), Verdict::ok, 3LL * symbol.width * symbol.height},
      {"24 megapixels of 8-bit grey", png_of_zeros(6000, 4000, 8, 0), Verdict::ok, 24'000'000},
      {"one pixel more", png_of_zeros(24'000'001, 1, 8, 0), Verdict::too_large},
      {"9 megapixels of 16-bit RGBA: 72 MB", png_of_zeros(3000, 3000, 16, 6), Verdict::ok, 72'000'000},
      {"a palette counts as RGBA", png_of_zeros(4500, 4500, 8, 3), Verdict::too_large},
      {"JPEG frame of 7000 x 7000", jpeg_header(7000, 7000), Verdict::too_large},
      {"BMP", bmp_header(7000, 7000, 24), Verdict::not_a_picture},
      {"GIF", "GIF89a" + std::string(100, '\0'), Verdict::not_a_picture},
      {"text", "definitely not an image", Verdict::not_a_picture},
      {"PNG without its end", good_png.substr(0, good_png.size() - 12), Verdict::cut_short},
      {"PNG cut inside its data", good_png.substr(0, good_png.size() / 2), Verdict::cut_short},
      {"PNG data too small to inflate to its rows", png_of_zeros(2000, 2000, 8, 2, 1000), Verdict::cut_short},
      {"JPEG of 212 bytes declaring 20 megapixels", jpeg_header(5000, 4000), Verdict::cut_short},
      {"JPEG headers only", jpeg(symbol).substr(0, 100), Verdict::cut_short},
      {"WebP whose RIFF size passes the file", webp(symbol).substr(0, 40), Verdict::cut_short},
      {"JPEG cut inside its scan data", baseline.substr(0, baseline.size() - 40), Verdict::cut_short},
      {"JPEG cut inside a marker segment", baseline.substr(0, 30), Verdict::cut_short},
      {"progressive JPEG: samples with their coefficients", progressive, Verdict::ok,
       3LL * symbol.width * symbol.height},
      {"progressive JPEG of 32 scans", scan_bomb(64, 64, 32), Verdict::ok},
      {"progressive JPEG of 33 scans", scan_bomb(64, 64, 33), Verdict::too_many_scans},
      {"a scan after the end of image", progressive + progressive.substr(progressive.rfind("\xFF\xDA")),
       Verdict::past_the_end},
      {"another picture after the end (a phone's preview)", baseline + progressive, Verdict::ok},
      {"padding after the end", baseline + std::string(64, '\0'), Verdict::ok},
      {"two frames", baseline.substr(0, baseline.size() - 2) + baseline.substr(2), Verdict::not_a_picture},
      // Data against the rows it is for: 64 x 64 grey is 4,160 bytes of rows.
      {"PNG of 10 MB of empty deflate blocks before its rows", png_of_zeros(64, 64, 8, 0, 0, 7'900'000),
       Verdict::too_much_data},
      {"PNG with 65 KB of empty blocks: within the framing's room", png_of_zeros(64, 64, 8, 0, 0, 52'000),
       Verdict::ok},
      {"PNG with 75 KB of empty blocks", png_of_zeros(64, 64, 8, 0, 0, 60'000), Verdict::too_much_data},
      {"PNG of noise from a writer of fixed codes only (9 bits a byte)", png(noise), Verdict::ok},
      // Prefix-code groups of a lossless WebP.
      {"lossless WebP of 65,536 groups (precision 2)", webp_of_groups(1024, 1024, 2, 65536),
       Verdict::too_many_groups},
      {"lossless WebP of 4,096 groups", webp_of_groups(1024, 1024, 3, 4096), Verdict::ok},
      {"lossless WebP of 4,097 groups", webp_of_groups(1024, 1024, 3, 4097), Verdict::too_many_groups},
      {"lossless WebP cut inside its groups' picture", cut_groups, Verdict::cut_short},
      {"lossy WebP with a lossless alpha channel", webp_with_alpha(symbol), Verdict::ok},
  };
  for (const auto& c : cases) {
    const auto look = picture_header::inspect(c.bytes);
    EXPECT_EQ(look.verdict, c.verdict) << c.what;
    if (c.decoded_bytes >= 0) {
      EXPECT_EQ(look.header.decoded_bytes(), c.decoded_bytes) << c.what;
    }
  }
  // The groups are counted as the stream names them, and what was let
  // through decodes.
  EXPECT_EQ(picture_header::inspect(webp_of_groups(1024, 1024, 3, 4096)).header.prefix_groups, 4096);
  // libwebp chooses the number of groups itself, so only the least possible is checked.
  EXPECT_GE(picture_header::inspect(webp(symbol, 100)).header.prefix_groups, 1);
  // At precision 2 a 64 x 64 picture has 16 x 16 = 256 tiles, so each of the 256 groups is named
  // exactly once.
  auto black = picture_decode::load_upright(webp_of_groups(64, 64, 2, 256));
  ASSERT_TRUE(black);
  EXPECT_EQ(black->width, 64);
  EXPECT_EQ(black->pixels[0], 16);  // black in the decoder's video-range luma
  // These three got the verdict ok above; here the decoder has to agree, so that the limits aren't
  // met by files it can't read.
  EXPECT_TRUE(picture_decode::load_upright(png(noise)));
  EXPECT_TRUE(picture_decode::load_upright(png_of_zeros(64, 64, 8, 0, 0, 52'000)));
  EXPECT_TRUE(picture_decode::load_upright(webp_with_alpha(symbol)));
}

TEST(Pdf417Decode, APictureWhoseDataInflatesPastItsHeaderStopsAtItsBudget) {
  // 1000 x 1000 grey declares 1 MB of rows; its data inflates to 400 MB.
  const std::string bomb = png_of_zeros(1000, 1000, 8, 0, 400u << 20);
  // The header must pass, or the refusal below would come from the inspection and prove nothing
  // about the decoding.
  ASSERT_EQ(picture_header::inspect(bomb).verdict, picture_header::Verdict::ok);
  // Taken after the file is built, so its bytes are in the baseline; the reset then drops any
  // higher peak left by building it or by earlier tests.
  const long before = memory_kb("VmRSS");
  reset_peak_memory();
  EXPECT_EQ(picture_decode::load_upright(bomb), std::nullopt);
  // Inflating all the data would take 400 MiB, so 16 MiB leaves no room for holding it. The
  // sanitizer allowance is added because instrumented builds use more memory.
  EXPECT_LT(memory_kb("VmHWM") - before, 16 * 1024 + corvance::testing::kSanitizerSlackKb);
  // The rows it declares are read.
  auto img = picture_decode::load_upright(png_of_zeros(1000, 1000, 8, 0));
  ASSERT_TRUE(img);
  // Exactly the declared 1000 x 1000, one byte per pixel.
  EXPECT_EQ(img->pixels.size(), 1'000'000u);
}

// A lossless stream's small pictures and a lossy picture's alpha plane are
// counted: each picture decodes within what is reserved for it, measured
// as the memory the decode takes.
TEST(Pdf417Decode, WebPPicturesOfLosslessStreamsDecodeWithinTheirReservation) {
  struct Case {
    const char* name;
    std::string file;
  };
  // 4096 x 4390 is 17,981,440 pixels, or 71,925,760 bytes as ARGB words, just under the 72,000,000
  // accepted above. Each small picture is 1024 x 1098.
  const Case cases[] = {
      {"lossy with an alpha stream of transforms and groups", webp_alpha_with_images(4096, 4390)},
      {"lossless of transforms and groups", webp_lossless_with_images(4096, 4390)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_header::Inspection look = picture_header::inspect(c.file);
    ASSERT_EQ(look.verdict, picture_header::Verdict::ok);
    // Divided to kB, the unit memory_kb returns.
    const long reserved_kb = static_cast<long>(picture_header::decode_memory(look.header) / 1024);
    // Read anew for each case, so that what an earlier decode left resident isn't charged to this
    // one.
    const long before = memory_kb("VmRSS");
    reset_peak_memory();
    {
      // The picture is freed at the end of this block, but VmHWM keeps the peak, so it can be read
      // afterwards.
      const auto img = picture_decode::load_upright(c.file);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->pixels.size(), 4096u * 4390u);
    }
    const long peak_kb = memory_kb("VmHWM") - before;
    EXPECT_LT(peak_kb, reserved_kb + corvance::testing::kSanitizerSlackKb);
    // Printed for whoever tunes the reservation; nothing checks it.
    std::printf("[webp] %s: %zu bytes, reserved %ld MiB, decode peak %ld MiB\n", c.name, c.file.size(),
                reserved_kb / 1024, peak_kb / 1024);
  }
}

// Files of every kind with bytes changed, cut, repeated and moved: each
// is refused or decoded within its memory, and (one in eight, sent to the
// decode helper as the server sends them) never takes past its time.
TEST(Pdf417Decode, MutatedPicturesAreReadWithinTheirBounds) {
  const Grey symbol = pdf417(kPayload);
  std::vector<std::uint8_t> rgb;
  // Blue is halved so that the colour planes carry something; equal channels would leave them
  // flat.
  for (std::uint8_t v : symbol.px) rgb.insert(rgb.end(), {v, v, static_cast<std::uint8_t>(v / 2)});
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"baseline JPEG", libjpeg(rgb, symbol.width, symbol.height, 3, false, false)},
      {"progressive JPEG", libjpeg(rgb, symbol.width, symbol.height, 3, true, true)},
      {"PNG 8-bit", png(symbol)},
      {"PNG 16-bit", phone_photo_as(symbol, 400, 300, PhotoFile::png16)},
      {"lossy WebP", webp(symbol)},
      {"lossless WebP", webp(symbol, 100)},
  };
  // A xorshift generator, whose state must not be zero or it would stay zero for good.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;  // the same cases every run
  auto next = [&](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // A bound of 0 gives 0 instead of a division by zero.
    return bound ? state % bound : 0;
  };
  // Done before the baseline is read, so that memory the reader sets up once isn't counted against
  // the changed files.
  picture_decode::read_symbol(seeds[0].second);  // the reader's own first-use set-up
  const long before = memory_kb("VmRSS");
  reset_peak_memory();
  int decoded = 0, too_slow = 0, too_large = 0, differ = 0;
  ::testing::internal::CaptureStdout();
  for (const auto& [what, seed] : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::string f = seed;
      // One to four edits per file, each made to the result of the one before, so damage can add
      // up.
      for (int edits = 1 + static_cast<int>(next(4)); edits > 0; --edits) {
        const std::size_t at = next(f.size());
        switch (next(6)) {
          case 0: f[at] = static_cast<char>(next(256)); break;                       // one byte
          case 1: f[at] = static_cast<char>(0xFF); break;                            // a marker's start
          case 2: f.resize(at); break;                                               // cut
          case 3: f.insert(at, f.substr(next(f.size()), next(200))); break;          // a piece repeated
          case 4: f.erase(at, next(64)); break;                                      // a piece dropped
          case 5: f[at] = static_cast<char>(static_cast<unsigned char>(f[at]) ^ (1u << next(8))); break;
        }
        // A cut at 0 or a dropped piece can empty the file, and the next edit would then write to
        // f[at] in an empty string. The first eight bytes of the seed stand in for it.
        if (f.empty()) f = seed.substr(0, 8);
      }
      const auto here = picture_decode::read_symbol(f);
      decoded += here.payload.has_value();
      // Rounds 0, 8, up to 392: 50 files of each seed, 300 of the 2,400 in all.
      if (round % 8 == 0) {
        // The helper, under its filter, reads each as this process does:
        // no decoder's way through a broken file takes a call it refuses.
        const auto read = pdf417_decode::read_pdf417(f);
        // Counted here and checked after the loop, because standard output is being captured and a
        // failure message would vanish into the log.
        too_slow += read.too_slow;
        too_large += read.too_large;
        differ += read.payload != here.payload;
      }
    }
  }
  // Ends the capture before the checks, so that their messages are printed.
  const std::string log = ::testing::internal::GetCapturedStdout();
  // A file of these sizes decodes in milliseconds: none came near its deadline.
  EXPECT_EQ(too_slow, 0);
  EXPECT_EQ(too_large, 0);
  // The helper must give the same payload as the decode in this process, or none where that gave
  // none.
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(log.find("ended by its filter"), std::string::npos) << log;
  // Without this the test would also pass if each changed file were refused.
  EXPECT_GT(decoded, 0);
  // The peak over all rounds, for this process alone: /proc/self doesn't include memory used by
  // another process.
  EXPECT_LT(memory_kb("VmHWM") - before, 48 * 1024 + corvance::testing::kSanitizerSlackKb);
}

}  // namespace
}  // namespace corvance
