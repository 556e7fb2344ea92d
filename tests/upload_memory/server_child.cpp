/*
 * Builds the raw HTTP requests and noise payloads for the memory tests, starts the shop server as
 * a child process and sends it requests in parallel. SetUp prepares the clerk and the item before
 * the server starts, and leaves the port that send_at_once connects to. Request strings are built
 * beforehand and passed by pointer, so one large body can be sent many times without a copy for
 * each sender. TearDown lets go of the server before its data folder.
 */
#include "upload_memory/server_child.h"

#include <zlib.h>

#include <random>

#include "db/schema.h"

namespace corvance::testing {

namespace fs = std::filesystem;

// Keeps the low byte of each generator draw.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data, while the length written before them counts the
  // data alone.
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

std::string noise_png(std::uint32_t side) {
  std::string rows;
  const std::string pixels = noise(std::size_t{side} * side, 7);
  for (std::uint32_t y = 0; y < side; ++y) {
    // Each row starts with its filter byte, so a side of 3200 gives 3200 * 3201 = 10243200 bytes
    // before compression.
    rows.push_back('\0');  // no filter
    rows.append(pixels, std::size_t{y} * side, side);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()), 1);
  // compress2 has lowered packed_size from the upper bound to the bytes written; the unused tail
  // must not reach the IDAT chunk.
  packed.resize(packed_size);
  std::string ihdr;
  for (std::uint32_t v : {side, side})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

std::string upload_request(const std::string& path, const std::string& field,
                           const std::string& type, const std::string& data,
                           const std::string& token) {
  // Appended piece by piece: a chain of + here trips GCC 12's bounds warning.
  std::string body = "--";
  for (const std::string_view piece :
       {std::string_view(kBoundary),
        std::string_view("\r\nContent-Disposition: form-data; name=\""), std::string_view(field),
        std::string_view("\"; filename=\"picture\"\r\nContent-Type: "), std::string_view(type),
        std::string_view("\r\n\r\n"), std::string_view(data), std::string_view("\r\n--"),
        std::string_view(kBoundary), std::string_view("--\r\n")})
    body.append(piece);
  // The body is complete by now, so Content-Length counts the part headers and closing boundary
  // too.
  return "POST " + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

void UploadFlood::SetUp() {
  ShopDbTest::SetUp();
  if (IsSkipped()) return;
  db::pool::configure(test_database_url());
  clerk_ = make_signed_in(db::EmployeeRole::associate);
  item_id_ = item({.description = "Camera"}).id;
  std::map<std::string, const char*> env =
      data_folder_env(data_.c_str(), test_database_url().c_str());
  // The same salt as salt_ sets in this process, where the clerk's token is made.
  env["PIN_SALT"] = kSalt;
  server_ = std::make_unique<Process>(std::vector<std::string>{}, env);
  port_ = server_->port_after(kShopPlainHttp);
  ASSERT_GT(port_, 0) << server_->out;
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server_->out;
}
void UploadFlood::TearDown() {
  server_.reset();
  fs::remove_all(data_);
}

Tally UploadFlood::send_at_once(const std::vector<const std::string*>& requests) {
  // Sized before the threads start: each writes only its own slot, so no lock is needed.
  std::vector<TestResponse> answers(requests.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < requests.size(); ++i)
    senders.emplace_back([&, i] {
      RawConnection c(port_);
      c.write(*requests[i]);  // a refusal may come before the body has gone
      answers[i] = c.read_response();
    });
  for (auto& t : senders) t.join();
  Tally t;
  for (const auto& a : answers) {
    ++t.statuses[a.status];
    if (a.status == 503 && a.header("Retry-After").empty()) ++t.busy_without_retry;
    // The first in request order, not in order of arrival.
    if (a.status != 200 && a.status != 422 && a.status != 503 && t.odd.empty())
      t.odd = std::to_string(a.status) + " " + a.body;
  }
  return t;
}

}  // namespace corvance::testing
