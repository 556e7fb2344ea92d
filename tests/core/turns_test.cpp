// Turns with a share per holder: one holder's requests, held or waiting,
// never keep the others from the turns that are free, and a freed turn goes
// to the first in line who is within their share.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/turns.h"

namespace corvance {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(Turns, AHoldersShareLeavesTheRestToOthersAndTheQueueSkipsThoseAtTheirShare) {
  Turns turns({.at_once = 4, .max_waiting = 4, .share_held = 2, .share_waiting = 2});
  std::list<Turns::Turn> held;
  auto take_now = [&](const std::string& who) {
    auto t = turns.take(0ms, 0, who);
    if (t) held.push_back(std::move(*t));
    return t.has_value();
  };
  ASSERT_TRUE(take_now("clerk"));
  ASSERT_TRUE(take_now("clerk"));

  // The clerk's third and fourth wait though two turns are free; the fifth
  // is refused at once. A waiting request that gets its turn says so, then
  // holds it until the test lets go.
  std::promise<void> let_go;
  std::shared_future<void> done = let_go.get_future().share();
  struct Waiting {
    std::future<bool> got;
    std::future<void> over;
  };
  auto waiting_turn = [&](const std::string& who) {
    auto said = std::make_shared<std::promise<bool>>();
    Waiting w{said->get_future(), {}};
    w.over = std::async(std::launch::async, [&turns, done, who, said] {
      auto t = turns.take(10s, 0, who);
      said->set_value(t.has_value());
      if (t) done.wait_for(15s);  // bounded, should the test fail first
    });
    return w;
  };
  auto clerk3 = waiting_turn("clerk");
  ASSERT_TRUE(eventually([&] { return turns.stats().waiting == 1; }));
  auto clerk4 = waiting_turn("clerk");
  ASSERT_TRUE(eventually([&] { return turns.stats().waiting == 2; }));
  EXPECT_FALSE(take_now("clerk"));

  // Others go past the clerk's queue to the free turns.
  ASSERT_TRUE(take_now("manager"));
  ASSERT_TRUE(take_now("owner"));
  EXPECT_EQ(turns.stats().held, 4);

  // Full: the manager waits behind the clerk's two.
  auto manager2 = waiting_turn("manager");
  ASSERT_TRUE(eventually([&] { return turns.stats().waiting == 3; }));

  // The clerk's own turn freed: the clerk's first waiting request, now
  // within the share, has it.
  held.erase(held.begin());
  ASSERT_EQ(clerk3.got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(clerk3.got.get());
  // The owner's freed: the clerk's next is at the share again, so the
  // manager, behind it, has it.
  held.pop_back();
  ASSERT_EQ(manager2.got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(manager2.got.get());
  EXPECT_EQ(clerk4.got.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(turns.stats().waiting, 1);

  let_go.set_value();
  EXPECT_TRUE(clerk4.got.get());  // the turn its fellow gave back
  held.clear();
  for (auto* w : {&clerk3, &clerk4, &manager2}) w->over.get();
  EXPECT_EQ(turns.stats().held, 0);
  EXPECT_EQ(turns.stats().peak_held, 4);
  EXPECT_EQ(turns.stats().refused, 1);
}

}  // namespace
}  // namespace corvance
