// The form reader finds the same parts, byte for byte, in a body held in
// memory and in one the transport wrote to disk, whatever falls across the
// windows it reads a file through; and over a body on disk it holds one
// large part at a time, reserved before it is read.
#include "api/multipart.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace corvance {
namespace {

// A request whose body is `body`, in memory or in a nameless file.
api::Request form_request(const std::string& body, const std::string& type, bool on_disk) {
  api::Request req;
  req.headers.add("Content-Type", type);
  if (!on_disk) {
    req.body = body;
    return req;
  }
  const int fd = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  req.body_file = api::FileBody::adopt(fd);
  return req;
}

// Bytes that look like the form's own framing, and a part's delimiter cut
// short, every few bytes.
std::string framing_lookalikes(std::size_t n, const std::string& boundary) {
  std::string out;
  const std::string near = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "x\r\n\r\n--\r\n";
  for (std::size_t i = 0; out.size() < n; ++i) {
    out += near;
    out += static_cast<char>(i * 7);
  }
  out.resize(n);
  return out;
}

struct Seen {
  std::string name, filename, type, bytes, pieces;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_all(const api::Request& req) {
  api::Form form(req);
  std::vector<Seen> out;
  for (const auto& p : form.parts()) {
    Seen s{p.name, p.filename.value_or("-"), p.content_type.value_or("-"), std::string(form.bytes(p)), ""};
    form.pieces(p, [&](std::string_view piece) { s.pieces += piece; });
    EXPECT_EQ(s.bytes.size(), p.size) << p.name;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(FormReader, FindsTheSamePartsInMemoryAndOnDisk) {
  // Sizes around the reader's window (64 KiB) and its small part's line,
  // so that delimiters fall on, before and after the windows' edges.
  std::vector<api::FormPart> parts = {testing::form_field("note", "a\r\nb")};
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 131071, 200000, 3 * 65536 + 5};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    parts.push_back(testing::form_file("files", "p" + std::to_string(i) + ".jpg", "image/jpeg",
                                       framing_lookalikes(sizes[i], "------------------------0123")));
  parts.push_back(testing::form_field("empty", ""));
  auto [body, type] = testing::multipart_body(parts);
  const std::vector<Seen> in_memory = read_all(form_request(body, type, false));
  ASSERT_EQ(in_memory.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(in_memory[i].name, parts[i].name);
    EXPECT_EQ(in_memory[i].bytes, parts[i].data) << i;
    EXPECT_EQ(in_memory[i].pieces, parts[i].data) << i;
  }
  EXPECT_EQ(read_all(form_request(body, type, true)), in_memory);

  // Cut short, or malformed, the same parts are found either way: those
  // before the fault.
  const std::string cuts[] = {body.substr(0, body.size() / 2), body.substr(0, body.size() - 8),
                              body.substr(0, body.find("\r\n\r\n", 200) + 1)};
  for (const auto& cut : cuts) {
    const auto mem = read_all(form_request(cut, type, false));
    EXPECT_LT(mem.size(), parts.size());
    EXPECT_EQ(read_all(form_request(cut, type, true)), mem);
  }
  // Not a form, or no boundary: no parts.
  EXPECT_TRUE(read_all(form_request(body, "application/octet-stream", true)).empty());
  EXPECT_TRUE(read_all(form_request(body, "multipart/form-data", true)).empty());
}

// Twenty parts of 300 KiB on disk, each read whole in turn: what the form
// reserves stays at one part (and its window and list), never the body.
TEST(FormReader, HoldsOneLargePartOfABodyOnDiskAtATime) {
  std::vector<api::FormPart> parts = {testing::form_field("entity", "items")};
  for (int i = 0; i < 20; ++i)
    parts.push_back(testing::form_file("files", "p.jpg", "image/jpeg", std::string(300 << 10, static_cast<char>('a' + i))));
  auto [body, type] = testing::multipart_body(parts);
  api::Request req = form_request(body, type, true);
  auto reserved = std::make_shared<std::uint64_t>(0);
  req.reserve_more = [reserved](std::uint64_t n) {
    *reserved += n;
    return true;
  };
  api::Form form(req);
  EXPECT_EQ(form.text("entity"), "items");
  EXPECT_FALSE(form.parts()[1].in_memory);
  for (std::size_t i = 1; i < form.parts().size(); ++i)
    EXPECT_EQ(form.bytes(form.parts()[i]), parts[i].data) << i;
  EXPECT_GE(*reserved, std::uint64_t{300} << 10);
  EXPECT_LT(*reserved, std::uint64_t{600} << 10) << "the body is " << body.size() << " bytes";

  // Refused, the reserve is the request's 503.
  req.reserve_more = [](std::uint64_t) { return false; };
  EXPECT_THROW(api::Form{req}, std::exception);
}

// A URL-encoded body on disk is read as the one in memory is.
TEST(FormReader, ReadsUrlEncodedFieldsWhereverTheyLie) {
  const std::string body = "first_name=Ada&&last_name=L%C3%B6velace+Byron&flag&notes=" + std::string(2 << 20, 'n');
  for (bool on_disk : {false, true}) {
    api::Request req = form_request(body, "application/x-www-form-urlencoded", on_disk);
    api::Form form = api::Form::url_encoded(req);
    ASSERT_EQ(form.parts().size(), 4u) << on_disk;
    EXPECT_EQ(form.text("last_name"), "L\xC3\xB6velace Byron");
    EXPECT_EQ(form.text("flag"), std::nullopt) << "sent empty";
    EXPECT_EQ(form.text("notes")->size(), std::size_t{2} << 20);
  }
}

}  // namespace
}  // namespace corvance
