// The drawer kick against a fake receipt printer on 127.0.0.1: which
// printer is chosen, the exact bytes sent, and the failure records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "db/repository/register_context.h"
#include "drawer/fixtures.h"
#include "integrations/hardware/cash_drawer.h"
#include "support/scoped_env.h"
#include "support/taken_port.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Accepts one connection and keeps every byte until the peer closes.
class FakePrinter {
 public:
  FakePrinter() {
    received_ = std::async(std::launch::async, [fd = socket_.fd] {
      std::string bytes;
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return bytes;
      char buf[64];
      ssize_t n;
      while ((n = ::read(conn, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      ::close(conn);
      return bytes;
    });
  }
  // Wakes the accept if nobody connected; the socket closes after it.
  ~FakePrinter() { ::shutdown(socket_.fd, SHUT_RDWR); }
  int port() const { return socket_.port; }
  // What arrived on the one connection (waits for it to close).
  std::string received() { return received_.get(); }

 private:
  testing::TakenPort socket_{4};
  std::future<std::string> received_;
};

class CashDrawer : public DrawerDb {
 protected:
  testing::ScopedEnv no_ip_{"PRINTER_IP", nullptr};
  testing::ScopedEnv no_port_{"PRINTER_PORT", nullptr};
};

TEST_F(CashDrawer, SendsExactlyTheKickToTheRegistersPrinter) {
  FakePrinter printer;
  auto r = reg("Front", true, "  127.0.0.1  ", printer.port());
  register_context::Scope bound(std::to_string(r.id));
  auto result = cash_drawer::pop_drawer();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.reason, "sent");
  EXPECT_EQ(result.detail, "Drawer-kick sent to 127.0.0.1:" + std::to_string(printer.port()) + ".");
  EXPECT_EQ(result.printer, "register:Front");
  EXPECT_EQ(printer.received(), std::string("\x1B\x70\x00\x19\xFA", 5));
}

TEST_F(CashDrawer, ChoosesThePrinter) {
  setting("printer_ip", " 10.1.1.1 ");
  setting("printer_port", "9200");
  auto blank = reg("Blank", true, "   ");
  auto own = reg("Own", false, " 10.2.2.2 ");  // retired registers still fire their own
  struct Case {
    std::optional<long long> register_id;
    std::string ip;
    long long port;
    std::string source;
  };
  const Case cases[] = {
      {std::nullopt, "10.1.1.1", 9200, "shop"},
      {blank.id, "10.1.1.1", 9200, "shop"},
      {own.id, "10.2.2.2", 9100, "register:Own"},
      {9999, "10.1.1.1", 9200, "shop"},
  };
  for (const auto& c : cases) {
    auto p = cash_drawer::resolve_printer(c.register_id);
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.source, c.source);
  }
  // Bound to a register through the request rather than the argument.
  register_context::Scope bound(std::to_string(own.id));
  EXPECT_EQ(cash_drawer::resolve_printer().source, "register:Own");
}

TEST_F(CashDrawer, ExplicitAddressAndPortRules) {
  FakePrinter printer;
  setting("printer_port", std::to_string(printer.port()));
  auto r = reg("Front", true, "10.9.9.9", 9300);
  // An explicit address with no port takes the shop's port, whatever the register.
  auto sent = cash_drawer::pop_drawer({.ip = "127.0.0.1", .register_id = r.id});
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.printer, "explicit");
  EXPECT_EQ(printer.received().size(), 5u);

  // An explicit empty address is no printer; nothing else is consulted.
  auto empty = cash_drawer::pop_drawer({.ip = "", .register_id = r.id});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.reason, "no_printer");
}

TEST_F(CashDrawer, FailuresComeBackAsRecords) {
  auto none = cash_drawer::pop_drawer();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.reason, "no_printer");
  EXPECT_EQ(none.detail, "No receipt-printer IP is configured (Settings \u2192 Cash Drawer Hardware).");
  EXPECT_FALSE(none.printer);

  // No address given but a port: the address comes from the shop.
  setting("printer_ip", "127.0.0.1");
  const testing::TakenPort nobody(testing::TakenPort::kBoundOnly);
  const int port = nobody.port;
  auto refused = cash_drawer::pop_drawer({.port = port, .timeout = 1.0});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, "unreachable");
  EXPECT_EQ(refused.detail.rfind("Could not reach the printer at 127.0.0.1:" +
                                     std::to_string(port) + " (",
                                 0),
            0u)
      << refused.detail;
  EXPECT_FALSE(refused.printer);

  EXPECT_THROW(cash_drawer::pop_drawer({.ip = "127.0.0.1", .timeout = -1}), std::invalid_argument);
}

}  // namespace
}  // namespace corvance
