// Filling the new-customer form from a licence barcode: typed by a scanner,
// or read from a photo on the server.
#include <gtest/gtest.h>

#include <thread>

#include "customers/fixtures.h"
#include "customers/images.h"
#include "integrations/id_scan/aamva.h"
#include "integrations/id_scan/pdf417_decode.h"
#include "support/answer_check.h"

namespace corvance {
namespace {

using namespace customers_test;

const std::string kScan =
    "@\n\x1e\rANSI 636032080002DL00410288ZM03290015DLDAQD1234567\nDCSSMITH\nDACJOHN\n"
    "DBB01311990\nDBA01312030\nDBC1\n";

class ScanApi : public CustomersApiDb {
 protected:
  void TearDown() override { pdf417_decode::set_available(true); }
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
  EXPECT_LT(memory_kb("VmHWM") - before, 16 * 1024) << "peak resident set grew past a few megabytes";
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
    auto slot = pdf417_decode::take_decode_slot(std::chrono::seconds(30));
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

TEST_F(ScanApi, WithoutLocalDecodingThePhotoRouteAnswers503) {
  pdf417_decode::set_available(false);
  EXPECT_EQ(api_.get("/api/customers/scan-barcode/status").json()["image_decode"], false);
  auto r = upload("x", "image/gif");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Local barcode decoding isn't available on this server.");
}

}  // namespace
}  // namespace corvance
