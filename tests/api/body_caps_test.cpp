// Each route's body cap fits what it takes: JSON routes a small one, the
// uploads and imports the server's large one; and a JSON body holds no
// object wider, or text longer, than any request needs.
#include <gtest/gtest.h>

#include <string>

#include "api/app.h"
#include "api/json.h"
#include "api/validation.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using api::Json;
using testing::TestClient;

const std::string kScan = "@\nANSI 636032080002DL00410288ZM03290015DLDAQD1234567\nDCSSMITH\nDACJOHN\n";

// The scan body with `extra` members beside `raw`, keys "k0".."k<n-1>".
std::string scan_with_members(std::size_t extra) {
  std::string body = "{\"raw\":" + Json(kScan).dump();
  for (std::size_t i = 0; i < extra; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return body + "}";
}

class BodyCaps : public testing::DbTest {};

TEST_F(BodyCaps, JsonBodiesAreHeldToWhatARequestNeeds) {
  TestClient c;
  testing::sign_in(c, db::EmployeeRole::associate);
  const testing::HeaderList json = {{"Content-Type", "application/json"}};
  const std::size_t members = api::kBodyLimits.max_members;
  const std::string long_text(api::kBodyLimits.max_string_bytes + 1, 'x');
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* detail_starts;  // nullptr: not checked
  } cases[] = {
      {"a scan", scan_with_members(0), 200, nullptr},
      {"as many members as a body may hold", scan_with_members(members - 1), 200, nullptr},
      {"one member more", scan_with_members(members), 413, "An object in the request has more than 256 members"},
      {"80,000 keys, past the JSON cap", scan_with_members(80'000), 413,
       "The request body is larger than the server accepts"},
      {"a text no field takes", "{\"raw\":\"" + kScan.substr(0, 1) + "\",\"notes\":\"" + long_text + "\"}", 413,
       "A text in the request is longer than 65536 bytes"},
      {"a long key", "{\"" + long_text + "\":1}", 413, "A text in the request is longer than 65536 bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.send_raw("POST", "/api/customers/scan-barcode", k.body, json);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 300);
    if (k.detail_starts) {
      EXPECT_EQ(r.detail().rfind(k.detail_starts, 0), 0u) << r.detail();
    }
  }
  EXPECT_EQ(c.get("/api/health").status, 200);
}

// The JSON cap is told from the head: a declared body past it is refused
// before a byte of it is sent.
TEST_F(BodyCaps, JsonRoutesRefuseFromTheHead) {
  const auto who = testing::make_signed_in(db::EmployeeRole::associate);
  testing::RawConnection conn;
  ASSERT_TRUE(conn.write("POST /api/customers/scan-barcode HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         who.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(api::app().json_body_bytes() + 1) + "\r\n\r\n"));
  EXPECT_EQ(conn.read_response().status, 413);
}

// Imports, restores and uploads are multipart forms and keep the large cap.
TEST_F(BodyCaps, AnImportStillTakesALargeFile) {
  TestClient c;
  testing::sign_in(c, db::EmployeeRole::admin);
  std::string csv = "First,Last\n";
  while (csv.size() < 4 * api::app().json_body_bytes()) csv += "Ann,Lee\n";
  auto r = c.post_form("/api/migration/analyze",
                       {testing::form_field("entity", "customers"), testing::form_file("file", "x.csv", "text/csv", csv)});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
}

}  // namespace
}  // namespace corvance
