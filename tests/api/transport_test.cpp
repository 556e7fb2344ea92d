// Requests cross a real socket into the application unchanged; multipart
// forms (backup uploads) arrive with every part and every byte.
#include "api/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/app.h"
#include "api/json.h"
#include "api/multipart.h"

using namespace corvance;
using Json = nlohmann::ordered_json;

namespace {

TEST(Transport, MultipartFormsReachTheApplicationWhole) {
  // Binary bytes, CR LF and text that looks like a boundary all survive.
  static const char kBytes[] = "\x1f\x8b\x08\x00\r\n--corvance-form-boundary\r\n\xff";
  // The length is passed because the bytes hold a NUL that would end a C string after three bytes;
  // the 1 taken off is the literal's own terminator.
  const std::string gz(kBytes, sizeof kBytes - 1);
  api::App app("test", "1");
  app.add_route("POST", "/form", [gz](api::Request& req) {
    Json out = Json::array();
    api::Form form(req);
    for (const auto& p : form.parts()) {
      const std::string_view data = form.bytes(p);
      // The handler compares the bytes itself and answers with a verdict, since data that is not
      // valid UTF-8 can't be carried as JSON text.
      out.push_back({{"name", p.name},
                     {"filename", p.filename ? Json(*p.filename) : Json(nullptr)},
                     {"data", data == gz ? std::string("the bytes sent") : data.size() < 20 ? data : "other"}});
    }
    return api::json_response(out);
  });
  api::HttpServer svr;
  api::attach(svr, app);
  // Port 0 lets the system pick a free port, which bind returns for the client to use.
  const int port = svr.bind("127.0.0.1", 0);
  svr.start();

  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Post("/form", httplib::MultipartFormDataItems{{"file", gz, "shop.sql.gz", "application/gzip"},
                                                            {"confirm", "true", "", ""}});
  // The result is empty if the request got no answer, so it is tested before r is dereferenced.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json parts = Json::parse(r->body);
  ASSERT_EQ(parts.size(), 2u) << r->body;
  // Parts are told apart by name, so their order is not checked.
  for (const auto& p : parts) {
    if (p["name"] == "file") {
      EXPECT_EQ(p["filename"], "shop.sql.gz");
      EXPECT_EQ(p["data"], "the bytes sent");
    } else {
      EXPECT_EQ(p["name"], "confirm");
      EXPECT_TRUE(p["filename"].is_null());
      EXPECT_EQ(p["data"], "true");
    }
  }
}

}  // namespace
