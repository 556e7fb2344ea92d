#include <gtest/gtest.h>

#include <thread>

#include "db/repository/register_context.h"

namespace corvance {
namespace {

namespace rc = register_context;

TEST(RegisterContext, NestingAndForeignTokens) {
  EXPECT_EQ(rc::get_current_register(), std::nullopt);
  auto a = rc::set_current_register(3);
  auto b = rc::set_current_register(std::string_view("5"));
  EXPECT_EQ(rc::get_current_register(), 5);
  rc::reset_current_register(b);
  EXPECT_EQ(rc::get_current_register(), 3);
  rc::reset_current_register(b);  // used already: ignored
  EXPECT_EQ(rc::get_current_register(), 3);

  // A token issued on another thread changes nothing here.
  rc::ResetToken foreign;
  std::thread([&] { foreign = rc::set_current_register(9); }).join();
  rc::reset_current_register(foreign);
  EXPECT_EQ(rc::get_current_register(), 3);

  // A thread started now sees nothing bound.
  std::optional<long long> seen = 1;
  std::thread([&] { seen = rc::get_current_register(); }).join();
  EXPECT_EQ(seen, std::nullopt);

  rc::reset_current_register(a);
  EXPECT_EQ(rc::get_current_register(), std::nullopt);
}

}  // namespace
}  // namespace corvance
