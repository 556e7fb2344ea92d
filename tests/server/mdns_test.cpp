#include "server/mdns.h"

#include <gtest/gtest.h>

using namespace corvance::server;

namespace {

TEST(Mdns, OnlyDotLocalNamesQualify) {
  EXPECT_EQ(qualifying_mdns_names({"localhost", "SHOP.LOCAL", "pos.shop.local", "shop.lan", "local", "a.local"}),
            (std::vector<std::string>{"SHOP.LOCAL", "pos.shop.local", "a.local"}));
}

TEST(Mdns, StaysSilentUnlessSwitchedOnWithANameAndAnAddress) {
  struct Case {
    const char* enabled;
    std::vector<std::string> names;
    std::optional<std::string> ip;
  };
  for (const Case& c : std::vector<Case>{{nullptr, {"shop.local"}, "192.168.1.20"},
                                         {" ", {"shop.local"}, "192.168.1.20"},
                                         {"No", {"shop.local"}, "192.168.1.20"},
                                         {"FALSE", {"shop.local"}, "192.168.1.20"},
                                         {"1", {"localhost", "shop.lan"}, "192.168.1.20"},
                                         {"yes", {"shop.local"}, std::nullopt},
                                         {"true", {"shop.local"}, ""}}) {
    if (c.enabled) ::setenv("MDNS_ENABLED", c.enabled, 1);
    else ::unsetenv("MDNS_ENABLED");
    ::testing::internal::CaptureStdout();
    start_mdns(c.names, c.ip);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << (c.enabled ? c.enabled : "(unset)");
  }
  ::unsetenv("MDNS_ENABLED");
}

TEST(Mdns, AFailureIsOneLineAndNotFatal) {
  ::setenv("MDNS_ENABLED", "1", 1);
  ::testing::internal::CaptureStdout();
  start_mdns({"shop.local"}, "not-an-ip");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[mdns] advertise failed (non-fatal): not an IPv4 address: not-an-ip\n");
  ::unsetenv("MDNS_ENABLED");
}

}  // namespace
