// Filling the new-customer form from a licence barcode: typed by a scanner,
// or read from a photo on the server.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "customers/fixtures.h"
#include "customers/images.h"
#include "integrations/id_scan/aamva.h"
#include "integrations/id_scan/decode_child.h"
#include "integrations/id_scan/decode_answer.h"
#include "integrations/id_scan/pdf417_decode.h"
#include "integrations/id_scan/picture_decode.h"
#include "integrations/id_scan/picture_header.h"
#include "support/answer_check.h"
#include "support/scratch_dir.h"
#include "support/resident_memory.h"

namespace corvance {
namespace {

using namespace customers_test;

const std::string kScan =
    "@\n\x1e\rANSI 636032080002DL00410288ZM03290015DLDAQD1234567\nDCSSMITH\nDACJOHN\n"
    "DBB01311990\nDBA01312030\nDBC1\n";

class ScanApi : public CustomersApiDb {
 protected:
  void TearDown() override {
    pdf417_decode::set_available(true);
    pdf417_decode::set_decoder({});
    pdf417_decode::set_decode_time(pdf417_decode::kDecodeTime);
  }
  testing::TestResponse upload(std::string bytes, std::optional<std::string> type) const {
    return api_.send_raw("POST", "/api/customers/scan-barcode-image",
                         multipart({{"file", std::move(bytes), "back.jpg", std::move(type)}}),
                         form_headers());
  }
};

TEST_F(ScanApi, TypedScanFillsTheFormAndIsAudited) {
  auto r = api_.post("/api/customers/scan-barcode", {{"raw", kScan}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"source", "barcode"},
                            {"fields",
                             {{"last_name", "Smith"},
                              {"first_name", "John"},
                              {"date_of_birth", "1990-01-31"},
                              {"id_number", "D1234567"},
                              {"id_type", "drivers_license"}}}}));
  auto events = audits("customer.scan_barcode");
  ASSERT_EQ(events.size(), 1u);
  // Six codes found, the two only counted included.
  EXPECT_EQ(events[0].detail, "Scanned ID barcode (6 fields) for new-customer autofill");
  EXPECT_EQ(events[0].entity_id, std::nullopt);
  EXPECT_EQ(events[0].employee_id, clerk_.employee.id);
}

TEST_F(ScanApi, TypedScanAnswersAsDescribed) {
  testing::AnswerCheck check(api_);
  check.add("POST", "/api/customers/scan-barcode",
            api_.post("/api/customers/scan-barcode", {{"raw", kScan}}));
  check.add("GET", "/api/customers/scan-barcode/status",
            api_.get("/api/customers/scan-barcode/status"));
  check.expect_all_match();
}

TEST_F(ScanApi, TypedScanRefusals) {
  struct Case {
    std::string raw;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", 400, "That doesn't look like an ID barcode scan. Scan the PDF417 barcode on the back of the ID."},
      {"hello", 400, "That doesn't look like an ID barcode scan. Scan the PDF417 barcode on the back of the ID."},
      {"daqd123", 422, "Couldn't read any fields from that barcode. Try re-scanning, or enter the details manually."},
      {"@\nDBA01012030\nDBC1", 422, "Couldn't read any fields from that barcode. Try re-scanning, or enter the details manually."},
  };
  for (const auto& c : cases) {
    auto r = api_.post("/api/customers/scan-barcode", {{"raw", c.raw}});
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.detail(), c.detail) << c.raw;
  }
  EXPECT_EQ(api_.post("/api/customers/scan-barcode", Json::object()).status, 422);
  EXPECT_TRUE(audits("customer.scan_barcode").empty());
}

// A licence barcode holds a few KB: a longer text is refused before the
// parser sees it, and a text of megabytes before its body is read.
TEST_F(ScanApi, TypedScanTakesNoLongerTextThanABarcodeHolds) {
  const std::string padded = kScan + std::string(aamva::kMaxPayloadChars - kScan.size(), 'x');
  EXPECT_EQ(api_.post("/api/customers/scan-barcode", {{"raw", padded}}).status, 200);

  auto r = api_.post("/api/customers/scan-barcode", {{"raw", padded + "x"}});
  ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
  EXPECT_EQ(r.json()["detail"][0]["type"], "string_too_long");
  EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"body", "raw"}));

  r = api_.post("/api/customers/scan-barcode", {{"raw", kScan + std::string(20u << 20, 'x')}});
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 300);
  EXPECT_EQ(audits("customer.scan_barcode").size(), 1u);
}

TEST_F(ScanApi, PhotoOfTheBarcode) {
  EXPECT_EQ(api_.get("/api/customers/scan-barcode/status").json(), (Json{{"image_decode", true}}));
  std::wstring wide(kScan.begin(), kScan.end());
  // A PNG declared as JPEG is read as the PNG it is.
  auto r = upload(png(pdf417(wide)), "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["source"], "barcode_image");
  EXPECT_EQ(r.json()["fields"]["last_name"], "Smith");
  EXPECT_EQ(audits("customer.scan_barcode").at(0).detail,
            "Decoded ID barcode from camera image (6 fields) for new-customer autofill");
  // A phone's WebP photo, taken sideways.
  const std::string webp_photo = webp_with_orientation(turned_left(pdf417(wide)), 6);
  r = upload(webp_photo, "image/webp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["fields"]["id_number"], "D1234567");

  const std::string no_barcode =
      "No barcode found. Fill the frame with the PDF417 barcode on the BACK of the ID, avoid glare, "
      "and hold steady, then try again.";
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"x", "image/gif", 400, "Upload a JPEG, PNG, or WebP image of the barcode."},
      {"x", "image/jpg", 400, "Upload a JPEG, PNG, or WebP image of the barcode."},
      {"x", "IMAGE/PNG", 400, "Upload a JPEG, PNG, or WebP image of the barcode."},
      {"x", std::nullopt, 400, "Upload a JPEG, PNG, or WebP image of the barcode."},
      {std::string(10485761, 'x'), "image/png", 400, "Image too large (max 10 MB)."},
      {std::string(10485760, 'x'), "image/png", 422, no_barcode},
      {"", "image/png", 422, no_barcode},
      {webp_photo.substr(0, webp_photo.size() / 2), "image/webp", 422, no_barcode},
      {png(qr_code("DAQD1234567")), "image/png", 422, no_barcode},
      {png(pdf417(L"just some text")), "image/png", 422,
       "Read a barcode, but it isn't an AAMVA driver's-license/ID barcode."},
      {png(pdf417(L"@\nDBA01012030\n")), "image/png", 422,
       "Couldn't read any fields from that barcode. Try re-scanning."},
  };
  for (const auto& c : cases) {
    r = upload(c.bytes, c.type);
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(audits("customer.scan_barcode").size(), 2u);

  // Without a form there is no file to read.
  r = api_.post("/api/customers/scan-barcode-image", {{"file", "x"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], (Json{"body", "file"}));
}

const std::string kNoBarcode =
    "No barcode found. Fill the frame with the PDF417 barcode on the BACK of the ID, avoid glare, and hold "
    "steady, then try again.";
const std::string kTooLarge =
    "That picture is too large to read. Take the photo at the camera's usual size (up to 24 megapixels) and "
    "try again.";

TEST_F(ScanApi, PictureBombsAreRefusedBeforeAnyPixelIsDecoded) {
  struct Case {
    std::string what, bytes, type;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"BMP header, 7000 x 7000 x 24 bits", bmp_header(7000, 7000, 24), "image/png", kNoBarcode},
      {"GIF declared as JPEG", "GIF89a" + std::string(200, '\0'), "image/jpeg", kNoBarcode},
      {"JPEG frame header 7000 x 7000", jpeg_header(7000, 7000), "image/jpeg", kTooLarge},
      {"JPEG of 212 bytes declaring 20 megapixels", jpeg_header(5000, 4000), "image/jpeg", kNoBarcode},
      {"PNG 7000 x 7000 RGBA 16-bit", png_of_zeros(7000, 7000, 16, 6), "image/png", kTooLarge},
      // 12 megapixels, but 16-bit RGBA: 96 MB of pixels.
      {"PNG 4000 x 3000 RGBA 16-bit", png_of_zeros(4000, 3000, 16, 6), "image/png", kTooLarge},
      // Rows inflating far past what its 1000 x 1000 header declares.
      {"PNG whose data inflates to 300 MB", png_of_zeros(1000, 1000, 8, 0, 300u << 20), "image/png", kNoBarcode},
  };
  ASSERT_EQ(cases[0].bytes.size(), 54u);
  ASSERT_EQ(cases[2].bytes.size(), 212u);
  upload(cases[0].bytes, "image/png");  // the first request's own set-up is not counted
  const long before = memory_kb("VmRSS");
  reset_peak_memory();
  for (const auto& c : cases) {
    auto r = upload(c.bytes, c.type);
    EXPECT_EQ(r.status, 422) << c.what;
    EXPECT_EQ(r.detail(), c.detail) << c.what;
  }
  // Six at once, as a client with six connections sends them.
  std::vector<std::thread> six;
  for (int i = 0; i < 6; ++i)
    six.emplace_back([&] { EXPECT_EQ(upload(bmp_header(7000, 7000, 24), "image/png").status, 422); });
  for (auto& t : six) t.join();
  EXPECT_LT(memory_kb("VmHWM") - before, 16 * 1024 + corvance::testing::kSanitizerSlackKb)
      << "peak resident set grew past a few megabytes";
  EXPECT_TRUE(audits("customer.scan_barcode").empty());
}

TEST_F(ScanApi, TwelveMegapixelPhonePhotoOfALicenceScans) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = phone_photo(pdf417(wide, 1), 4000, 3000);
  ASSERT_LT(photo.size(), 10u << 20);
  const long before = memory_kb("VmRSS");
  auto r = upload(photo, "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["fields"]["id_number"], "D1234567");
  // The decoded picture and the reader's buffers are given back afterwards.
  EXPECT_LT(memory_kb("VmRSS") - before, 24 * 1024);
}

TEST_F(ScanApi, AtMostAFewPicturesAreDecodedAtOnce) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  std::vector<pdf417_decode::DecodeSlot> taken;
  for (int i = 0; i < pdf417_decode::kDecodeSlots; ++i) {
    auto slot = pdf417_decode::take_decode_slot(std::chrono::seconds(30), 0, "another device " + std::to_string(i));
    ASSERT_TRUE(slot);
    taken.push_back(std::move(*slot));
  }
  auto r = upload(photo, "image/png");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Other barcode pictures are being read right now. Try again in a moment.");
  EXPECT_EQ(r.header("Retry-After"), "2");
  // A refusal of the header needs no turn.
  EXPECT_EQ(upload(jpeg_header(7000, 7000), "image/jpeg").detail(), kTooLarge);
  taken.pop_back();
  r = upload(photo, "image/png");
  EXPECT_EQ(r.status, 200) << r.body;
}

// One clerk's device re-sending its pictures holds one turn and one wait:
// a third of its pictures is refused at once, and another clerk's scan is
// read meanwhile, ahead of the first clerk's waiting one.
TEST_F(ScanApi, OneClerkHoldsOneTurnAndAnotherClerksScanIsRead) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  auto held = pdf417_decode::take_decode_slot(std::chrono::seconds(1), 0,
                                              "employee " + std::to_string(clerk_.employee.id));
  ASSERT_TRUE(held);
  std::vector<testing::TestResponse> mine(2);
  std::atomic<int> answered{0};
  std::vector<std::thread> sent;
  for (auto& r : mine)
    sent.emplace_back([&] {
      r = upload(photo, "image/png");
      ++answered;
    });
  // Of the clerk's two, one waits for the turn the clerk holds and one is
  // told no at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (answered == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered, 1);
  TestClient other_device = api_;
  other_device.with_token(make_signed_in(EmployeeRole::associate, "Other", "Clerk").token);
  auto theirs = other_device.send_raw("POST", "/api/customers/scan-barcode-image",
                                      multipart({{"file", photo, "back.png", "image/png"}}), form_headers());
  EXPECT_EQ(theirs.status, 200) << theirs.body;
  held.reset();  // the clerk's waiting picture now has its turn
  for (auto& t : sent) t.join();
  std::multiset<int> statuses{mine[0].status, mine[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 503}));
  for (const auto& r : mine) {
    if (r.status == 503) {
      EXPECT_EQ(r.header("Retry-After"), "2");
    }
  }
}

const std::string kTooManyScans =
    "That picture is stored in more passes than a camera writes (at most 32), so it isn't read. Take the photo "
    "with the camera app and try again.";

// A progressive JPEG whose one refinement scan is repeated: each scan a pass
// over 24 megapixels for a few dozen bytes. Refused from its markers, it takes
// no turn at decoding, so bombs sent together starve no other scan.
TEST_F(ScanApi, AScanBombIsRefusedUnreadAndOtherScansGoOn) {
  const std::string bomb = scan_bomb(4896, 4896, 2000);
  ASSERT_EQ(scans_in(bomb), 2000);
  ASSERT_LT(bomb.size(), 200u * 1024);
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  for (int round = 0; round < 3; ++round) {
    std::vector<testing::TestResponse> bombs(2);
    std::vector<std::thread> senders;
    for (auto& r : bombs) senders.emplace_back([&] { r = upload(bomb, "image/jpeg"); });
    auto normal = upload(photo, "image/png");
    for (auto& t : senders) t.join();
    for (const auto& r : bombs) {
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(r.detail(), kTooManyScans);
    }
    ASSERT_EQ(normal.status, 200) << normal.body;
    EXPECT_EQ(normal.json()["fields"]["id_number"], "D1234567");
  }
  // At the cap the file is read (a flat grey picture: no barcode in it).
  auto r = upload(scan_bomb(1024, 1024, picture_header::kMaxScans), "image/jpeg");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.detail(), kNoBarcode);
}

// A decode past its time is stopped and answered with a sentence.
TEST_F(ScanApi, ADecodePastItsTimeIsStopped) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = phone_photo_as(pdf417(wide, 1), 4000, 3000, PhotoFile::progressive);
  pdf417_decode::set_decode_time(std::chrono::milliseconds(0));
  auto r = upload(photo, "image/jpeg");
  pdf417_decode::set_decode_time(pdf417_decode::kDecodeTime);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.detail(),
            "That picture took too long to read (over 4 seconds). Take the photo with the camera app at its usual "
            "size and try again.");
  r = upload(photo, "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.body;
}

// 12-megapixel photos of a licence as phones and editors write them.
TEST_F(ScanApi, RealPhotosOfEveryKindScan) {
  std::wstring wide(kScan.begin(), kScan.end());
  const Grey symbol = pdf417(wide, 1);
  struct Kind {
    PhotoFile kind;
    const char* type;
    int width = 4032, height = 3024;
  };
  const Kind kinds[] = {
      {PhotoFile::jpeg, "image/jpeg"},          {PhotoFile::jpeg_full_colour, "image/jpeg"},
      {PhotoFile::progressive, "image/jpeg"},   {PhotoFile::progressive_full_colour, "image/jpeg"},
      {PhotoFile::png, "image/png"},            {PhotoFile::webp, "image/webp"},
      {PhotoFile::webp_lossless, "image/webp"},
      // 16-bit is held to fewer pixels: 8 megapixels.
      {PhotoFile::png16, "image/png", 3264, 2448},
  };
  for (const auto& [kind, type, width, height] : kinds) {
    const std::string photo = phone_photo_as(symbol, width, height, kind);
    ASSERT_LE(photo.size(), 10u << 20) << static_cast<int>(kind);
    if (kind == PhotoFile::progressive || kind == PhotoFile::progressive_full_colour) {
      EXPECT_EQ(scans_in(photo), 10);  // libjpeg's own progressive script
    }
    auto r = upload(photo, type);
    ASSERT_EQ(r.status, 200) << static_cast<int>(kind) << " " << r.body;
    EXPECT_EQ(r.json()["fields"]["id_number"], "D1234567") << static_cast<int>(kind);
  }
}

// The largest pictures each kind may be, two sent at once: the server grows
// by under 300 MB, progressive frames included.
TEST_F(ScanApi, TwoWorstCaseDecodesAtOnceStayWithinTheirMemory) {
  const Grey blank{16, 16, std::vector<std::uint8_t>(256, 255)};
  struct Case {
    std::string what, bytes, type;
  };
  const std::vector<Case> cases = {
      // 40 million samples with their coefficients: the progressive cap.
      {"progressive 13 MP, colour at full resolution", phone_photo_as(blank, 3648, 3648, PhotoFile::progressive_full_colour), "image/jpeg"},
      {"progressive 24 MP, colour at half resolution", phone_photo_as(blank, 6000, 4000, PhotoFile::progressive), "image/jpeg"},
      {"baseline 24 MP, colour at full resolution", phone_photo_as(blank, 6000, 4000, PhotoFile::jpeg_full_colour), "image/jpeg"},
      {"PNG 24 MP RGB", phone_photo_as(blank, 6000, 4000, PhotoFile::png), "image/png"},
      {"PNG 12 MP 16-bit RGB", phone_photo_as(blank, 4000, 3000, PhotoFile::png16), "image/png"},
      {"lossless WebP 18 MP", phone_photo_as(blank, 6000, 3000, PhotoFile::webp_lossless), "image/webp"},
  };
  // Two clerks' pictures: one person's wait for their own turn.
  TestClient other_device = api_;
  other_device.with_token(make_signed_in(EmployeeRole::associate, "Other", "Clerk").token);
  const auto upload_from = [&](int who, const Case& c) {
    if (who == 0) return upload(c.bytes, c.type);
    return other_device.send_raw("POST", "/api/customers/scan-barcode-image",
                                 multipart({{"file", c.bytes, "back.jpg", c.type}}), form_headers());
  };
  upload(png(blank), "image/png");  // the route's own first-use set-up
  for (const auto& c : cases) {
    const auto look = picture_header::inspect(c.bytes);
    ASSERT_EQ(look.verdict, picture_header::Verdict::ok) << c.what;
    ASSERT_LE(c.bytes.size(), 10u << 20) << c.what;
    const long before = memory_kb("VmRSS");
    reset_peak_memory();
    std::vector<testing::TestResponse> answers(2);
    std::vector<std::thread> two;
    for (int who = 0; who < 2; ++who) two.emplace_back([&, who] { answers[who] = upload_from(who, c); });
    for (auto& t : two) t.join();
    for (const auto& r : answers) EXPECT_EQ(r.detail(), kNoBarcode) << c.what;
    EXPECT_LT(memory_kb("VmHWM") - before, 300 * 1000 + corvance::testing::kSanitizerSlackKb) << c.what;
  }
  // Past the progressive cap: refused from the header.
  auto r = upload(phone_photo_as(blank, 4000, 4000, PhotoFile::progressive_full_colour), "image/jpeg");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.detail(),
            "That picture is too large to read as a progressive JPEG. Take the photo with the camera app, or save "
            "it as a standard JPEG, and try again.");
}

const std::string kTooLong =
    "That picture took too long to read (over 4 seconds). Take the photo with the camera app at its usual size and "
    "try again.";

// The two bombs a clerk's device could send that the gate let through
// before: 10 MB of empty deflate blocks in a 64 x 64 PNG (11-14 s of
// inflating), and a 1024 x 1024 lossless WebP whose every 4 x 4 tile has its
// own prefix codes (65,536 groups, some 350 MB of tables). Both are refused
// from the walk, two at once included, and take no turn.
TEST_F(ScanApi, EmptyBlockAndPrefixGroupBombsAreRefusedUnread) {
  const std::string blocks = png_of_zeros(64, 64, 8, 0, 0, 7'900'000);
  const std::string groups = webp_of_groups(1024, 1024, 2, 65536);
  ASSERT_LE(blocks.size(), 10u << 20);
  ASSERT_GT(blocks.size(), 9u << 20);
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  struct Case {
    const std::string& bytes;
    std::string type, detail;
  };
  const Case cases[] = {
      {blocks, "image/png",
       "That picture holds far more data than its size needs, so it isn't read. Take the photo with the camera "
       "app and try again."},
      {groups, "image/webp",
       "That picture is stored in more code tables than a camera writes (at most 4096), so it isn't read. Take "
       "the photo with the camera app and try again."},
  };
  upload(photo, "image/png");  // the route's own first-use set-up
  for (const auto& c : cases) {
    // The WebP's body is small: what this process (client and server) gains
    // is what its decode would have taken, some 350 MB a picture.
    const long before = memory_kb("VmRSS");
    reset_peak_memory();
    std::vector<testing::TestResponse> two(2);
    std::vector<std::thread> senders;
    for (auto& r : two) senders.emplace_back([&] { r = upload(c.bytes, c.type); });
    auto normal = upload(photo, "image/png");
    for (auto& t : senders) t.join();
    for (const auto& r : two) {
      EXPECT_EQ(r.status, 422) << c.type;
      EXPECT_EQ(r.detail(), c.detail);
    }
    EXPECT_EQ(normal.status, 200) << normal.body;
    if (c.type == "image/webp") {
      EXPECT_LT(memory_kb("VmHWM") - before, 16 * 1024 + corvance::testing::kSanitizerSlackKb);
    }
  }
}

// The costliest picture the walk lets through: 24 megapixels of progressive
// JPEG in its 32 scans, each a pass over the whole frame (near a second of
// the decoder's time). The decode runs, in the helper, and is killed at its
// deadline, set well short of that.
TEST_F(ScanApi, ADecodePastItsDeadlineIsKilledInItsOwnProcess) {
  const std::string passes = scan_bomb(6000, 4000, picture_header::kMaxScans);
  ASSERT_EQ(picture_header::inspect(passes).verdict, picture_header::Verdict::ok);
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  pdf417_decode::set_decode_time(std::chrono::milliseconds(200));
  std::vector<testing::TestResponse> two(2);
  std::vector<std::thread> senders;
  for (auto& r : two) senders.emplace_back([&] { r = upload(passes, "image/jpeg"); });
  for (auto& t : senders) t.join();
  for (const auto& r : two) {
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.detail(), kTooLong);
  }
  pdf417_decode::set_decode_time(pdf417_decode::kDecodeTime);
  auto r = upload(photo, "image/png");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A 24 x 16 baseline JPEG whose first Huffman table declares 255 codes for
// each of 8 of its 16 lengths: far past the 256 a table holds, and nothing
// the header walk looks at. The decoder refuses the table, writing nothing
// past it: read in this process (under the sanitizers in their build) and
// in the helper, which ends by itself and says it found no symbol.
TEST_F(ScanApi, AJpegOfAnOverfullHuffmanTableIsRefusedCleanly) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 24 * 16; ++i) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), 90, 200});
  std::string overfull = libjpeg(rgb, 24, 16, 3, false, false);
  const std::size_t dht = overfull.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  for (std::size_t i = 0; i < 8; ++i) overfull[dht + 5 + i] = '\xFF';
  ASSERT_EQ(picture_header::inspect(overfull).verdict, picture_header::Verdict::ok);

  EXPECT_EQ(picture_decode::load_upright(overfull), std::nullopt);
  EXPECT_EQ(picture_decode::read_symbol(overfull).payload, std::nullopt);
  const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvance-decode";
  const auto r = decode_child::run({helper.string()}, overfull,
                                   {.address_space = pdf417_decode::kDecoderAddressSpace,
                                    .deadline = pdf417_decode::kDecodeTime,
                                    .max_output = 64 * 1024,
                                    .await_seal = true});
  EXPECT_EQ(r.end, decode_child::End::exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, std::string(1, decode_answer::kNoSymbol));
  auto answer = upload(overfull, "image/jpeg");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.detail(), kNoBarcode);
}

// A decoder that crashes, hangs or grows without end (the helper's tests'
// build, told to) ends its own process: the clerk gets a sentence, the
// server goes on serving with its memory where it was.
TEST_F(ScanApi, ADecoderThatCrashesHangsOrGrowsEndsOnlyItsProcess) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  upload(photo, "image/png");
  struct Case {
    std::string trial, detail;
    std::chrono::milliseconds deadline = pdf417_decode::kDecodeTime;
  };
  const std::vector<Case> cases = {
      {"crash", kNoBarcode},
      {"hang", kTooLong, std::chrono::milliseconds(1500)},
#ifndef CORVANCE_SANITIZE
      // Stopped at its address space, which the sanitized build's helper
      // runs without: there only its deadline would stop it.
      {"grow", kTooLarge},
#endif
  };
  const long before = memory_kb("VmRSS");
  reset_peak_memory();
  for (const auto& c : cases) {
    pdf417_decode::set_decoder({DECODE_TRIALS_BIN, c.trial});
    pdf417_decode::set_decode_time(c.deadline);
    auto r = upload(photo, "image/png");
    EXPECT_EQ(r.status, 422) << c.trial << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.trial;
  }
  EXPECT_LT(memory_kb("VmHWM") - before, 16 * 1024 + corvance::testing::kSanitizerSlackKb);
  // The trials' build reads pictures as the helper does.
  pdf417_decode::set_decoder({DECODE_TRIALS_BIN});
  auto r = upload(photo, "image/png");
  EXPECT_EQ(r.status, 200) << r.body;
  pdf417_decode::set_decoder({});
  r = upload(photo, "image/png");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["fields"]["id_number"], "D1234567");
}

// A decoder taken over by its picture (the trials' build, told to) that
// reaches for the server's environment, a key of the data folder or the
// network is ended by its filter at that call: answered as a crash, the
// call named in the log, nothing of what it reached for in the answer.
TEST_F(ScanApi, ADecoderTakenOverByItsPictureReachesNothing) {
  std::wstring wide(kScan.begin(), kScan.end());
  const std::string photo = png(pdf417(wide));
  const auto folder = testing::fresh_scratch_dir("scan-filter");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "doc.key") << "the document key";
  struct Case {
    std::vector<std::string> argv;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{DECODE_TRIALS_BIN, "environ"}, "openat (" + std::to_string(SYS_openat) + ")"},
      {{DECODE_TRIALS_BIN, "open", (folder / "doc.key").string()}, "openat (" + std::to_string(SYS_openat) + ")"},
      {{DECODE_TRIALS_BIN, "connect", "5432"}, "socket (" + std::to_string(SYS_socket) + ")"},
  };
  for (const auto& c : cases) {
    pdf417_decode::set_decoder(c.argv);
    ::testing::internal::CaptureStdout();
    auto r = upload(photo, "image/png");
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 422) << c.argv[1] << " " << r.body;
    EXPECT_EQ(r.detail(), kNoBarcode) << c.argv[1];
    EXPECT_NE(log.find("[id_scan] the decode helper was ended by its filter at " + c.logged + "\n"),
              std::string::npos)
        << log;
  }
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(audits("customer.scan_barcode").empty());
}

// Where the kernel refuses the filter, no picture is read: 503 with a
// sentence, the reason in the log, and nothing decoded without it.
TEST_F(ScanApi, WithoutItsFilterNoPictureIsRead) {
  std::wstring wide(kScan.begin(), kScan.end());
  pdf417_decode::set_decoder({DECODE_TRIALS_BIN, "filter-refused"});
  ::testing::internal::CaptureStdout();
  auto r = upload(png(pdf417(wide)), "image/png");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.detail(),
            "The picture reader is unavailable on this server, so the photo wasn't read. Scan the barcode with the "
            "barcode scanner, or enter the details by hand.");
  EXPECT_NE(log.find("[id_scan] the decode helper could not shut itself in (seccomp_load: Invalid argument); the "
                     "picture was not read\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(audits("customer.scan_barcode").empty());
}

TEST_F(ScanApi, WithoutLocalDecodingThePhotoRouteAnswers503) {
  pdf417_decode::set_available(false);
  EXPECT_EQ(api_.get("/api/customers/scan-barcode/status").json()["image_decode"], false);
  auto r = upload("x", "image/gif");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Local barcode decoding isn't available on this server.");
}

}  // namespace
}  // namespace corvance
