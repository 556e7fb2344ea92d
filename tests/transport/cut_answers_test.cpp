// An answer cut before its end ends so that no client can take it for
// whole: whatever its framing (a length, chunks, or the close over
// HTTP/1.0), with or without TLS, a client that stops reading is cut by the
// write time-out with a reset, never an orderly close.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/transport.h"
#include "integrations/tls/tls_cert.h"
#include "support/scratch_dir.h"

namespace corvance {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileBytes = 8u << 20;
constexpr int kPieces = 64;
constexpr std::size_t kPieceBytes = 128 * 1024;

// A server, plain or TLS, with a short write time-out: /file answers a file
// of kFileBytes, /stream kPieces written pieces; both held as the heavy
// answers are.
class CutServer {
 public:
  explicit CutServer(bool tls)
      : dir_(testing::fresh_scratch_dir(tls ? "transport-cut-tls" : "transport-cut")), server_(options()) {
    std::filesystem::create_directories(dir_);
    const std::string file = (dir_ / "answer.bin").string();
    std::ofstream(file, std::ios::binary) << std::string(kFileBytes, 'f');
    server_.set_handler([file](api::Request& req) {
      api::Response r;
      if (req.path == "/file") {
        r = api::Response::send_file(api::FileBody::open(file), "application/octet-stream");
      } else {
        auto next = std::make_shared<int>(0);
        r = api::Response::send_stream(
            [next](std::string& out) {
              out.assign(kPieceBytes, 's');
              return ++*next < kPieces;
            },
            "text/csv");
      }
      r.hold = std::make_shared<int>(0);
      return r;
    });
    if (tls) {
      const auto paths = tls_cert::resolve_server_cert(dir_.string(), {"localhost"}, {"127.0.0.1"});
      server_.use_tls(paths.cert_path, paths.key_path);
    }
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  ~CutServer() {
    server_.stop();
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  static api::TransportOptions options() {
    api::TransportOptions o;
    o.write_timeout = std::chrono::seconds(1);
    return o;
  }
  std::filesystem::path dir_;
  api::HttpServer server_;
  int port_ = 0;
};

struct Ending {
  std::size_t bytes = 0;  // head and body, as they came
  boost::system::error_code ec;
};

// Asks for `path`, reads a little, stops reading for 3 s (past the write
// time-out), then reads on to the end.
Ending read_with_a_pause(int port, bool tls, const std::string& path, bool http10) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  auto& sock = stream.next_layer();
  sock.open(tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  if (tls) stream.handshake(asio::ssl::stream_base::client);
  const std::string req = "GET " + path + (http10 ? " HTTP/1.0\r\n\r\n" : " HTTP/1.1\r\nHost: x\r\n\r\n");
  if (tls)
    asio::write(stream, asio::buffer(req));
  else
    asio::write(sock, asio::buffer(req));
  Ending e;
  std::vector<char> buf(16 * 1024);
  auto read_some = [&] {
    const std::size_t n = tls ? stream.read_some(asio::buffer(buf), e.ec) : sock.read_some(asio::buffer(buf), e.ec);
    e.bytes += n;
  };
  read_some();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  while (!e.ec) read_some();
  return e;
}

TEST(Transport, AnAnswerCutBeforeItsEndEndsWithAReset) {
  struct Case {
    bool tls;
    const char* path;
    bool http10;
  };
  std::vector<Case> cases;
  for (bool tls : {false, true})
    for (const char* path : {"/file", "/stream"})
      for (bool http10 : {false, true}) cases.push_back({tls, path, http10});
  CutServer plain(false), tls(true);
  std::vector<std::future<Ending>> endings;
  for (const Case& c : cases)
    endings.push_back(std::async(std::launch::async, [&, c] {
      return read_with_a_pause(c.tls ? tls.port() : plain.port(), c.tls, c.path, c.http10);
    }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.tls ? "TLS " : "plain ") + c.path + (c.http10 ? " HTTP/1.0" : " HTTP/1.1"));
    const Ending e = endings[i].get();
    EXPECT_EQ(e.ec, asio::error::connection_reset) << e.ec.message() << " " << e.bytes;
    EXPECT_LT(e.bytes, std::string(c.path) == "/file" ? kFileBytes : kPieces * kPieceBytes);
  }
}

}  // namespace
}  // namespace corvance
