// A handler can tell while it runs that its client has hung up: closed or
// reset, with or without TLS; a client that waits for its answer, or has
// sent its next request meanwhile, has not.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/transport.h"
#include "integrations/tls/tls_cert.h"
#include "support/scratch_dir.h"

namespace corvance {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// /wait?id=N&for=MS looks every 20 ms whether its client has gone, for MS
// at most, and tells which it found (by id, and in its answer).
class WaitingServer {
 public:
  explicit WaitingServer(bool tls)
      : dir_(testing::fresh_scratch_dir(tls ? "transport-gone-tls" : "transport-gone")) {
    server_.set_handler([this](api::Request& req) {
      const std::string id = req.query_param("id").value_or("");
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::stoi(req.query_param("for").value_or("0")));
      bool gone = false;
      while (!(gone = req.client_gone && req.client_gone()) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      {
        std::lock_guard lock(m_);
        found_[id] = gone;
      }
      return api::Response::text(200, gone ? "gone" : "stayed");
    });
    if (tls) {
      const auto paths = tls_cert::resolve_server_cert(dir_.string(), {"localhost"}, {"127.0.0.1"});
      server_.use_tls(paths.cert_path, paths.key_path);
    }
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  ~WaitingServer() {
    server_.stop();
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  // What the handler of `id` found, once it has ended.
  std::optional<bool> found(const std::string& id, std::chrono::seconds within) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(m_);
        if (auto it = found_.find(id); it != found_.end()) return it->second;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path dir_;
  api::HttpServer server_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, bool> found_;
};

enum class Then { close, reset, waits, pipelines };

TEST(Transport, AHandlerTellsItsClientHasHungUp) {
  struct Case {
    bool tls;
    Then then;
    bool gone;
  } cases[] = {{false, Then::close, true},      {false, Then::reset, true},
               {true, Then::close, true},       {true, Then::reset, true},
               {false, Then::waits, false},     {true, Then::waits, false},
               {false, Then::pipelines, false}, {true, Then::pipelines, false}};
  WaitingServer plain(false), tls(true);
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(++n);
    SCOPED_TRACE(std::string(c.tls ? "TLS" : "plain") + " case " + id);
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> stream(ioc, ctx);
    auto& sock = stream.next_layer();
    sock.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>((c.tls ? tls : plain).port())});
    if (c.tls) stream.handshake(asio::ssl::stream_base::client);
    auto send = [&](const std::string& text) {
      if (c.tls)
        asio::write(stream, asio::buffer(text));
      else
        asio::write(sock, asio::buffer(text));
    };
    // Those that stay are looked at for a second and a half; the others
    // until they are found gone.
    const std::string wait_ms = c.gone ? "20000" : "1500";
    send("GET /wait?id=" + id + "&for=" + wait_ms + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the handler is looking
    if (c.then == Then::pipelines)
      send("GET /wait?id=next" + id + "&for=0 HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.then == Then::reset) sock.set_option(asio::socket_base::linger(true, 0));
    if (c.then == Then::close || c.then == Then::reset) {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
    EXPECT_EQ((c.tls ? tls : plain).found(id, 15s), std::optional<bool>(c.gone));
    if (!c.gone) {
      // Its answer (and the pipelined one's) came after all.
      std::string got;
      std::array<char, 4096> buf{};
      boost::system::error_code ec;
      const std::size_t answers = c.then == Then::pipelines ? 2 : 1;
      auto count = [&] {
        std::size_t k = 0;
        for (auto at = got.find("stayed"); at != std::string::npos; at = got.find("stayed", at + 1))
          ++k;
        return k;
      };
      while (count() < answers) {
        const std::size_t k =
            c.tls ? stream.read_some(asio::buffer(buf), ec) : sock.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf.data(), k);
      }
      EXPECT_EQ(count(), answers) << got;
    }
  }
}

}  // namespace
}  // namespace corvance
