#include "base/hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

// Added before the event: run by it, in order, once; added after: run at once by the adder;
// one run by the event may add another, which runs at once.
TEST(OnceHooks, BeforeRunByTheEventAfterAtOnceEachOnce) {
  OnceHooks hooks;
  std::vector<std::string> ran;
  hooks.Add([&] { ran.push_back("a"); });
  hooks.Add([&] {
    ran.push_back("b");
    hooks.Add([&] { ran.push_back("added by b"); });
  });
  EXPECT_TRUE(ran.empty());
  hooks.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "added by b"}));
  hooks.Add([&] { ran.push_back("late"); });
  hooks.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "added by b", "late"}));
}

// Adds racing the event each run exactly once, by one side or the other.
TEST(OnceHooks, AddsRacingTheEventRunOnce) {
  OnceHooks hooks;
  std::atomic<int> runs{0};
  std::thread adder([&] {
    for (int i = 0; i < 1000; ++i) hooks.Add([&] { runs++; });
  });
  hooks.Run();
  adder.join();
  EXPECT_EQ(runs.load(), 1000);
}

}  // namespace
}  // namespace vantrel::base
