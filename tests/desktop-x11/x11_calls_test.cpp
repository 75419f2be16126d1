// The runtime's own questions to the X display, asked from several threads at once as its blocking
// pool and task threads ask them: each opens a display, asks RandR, and closes it, and the process
// stays whole. The extension libraries share one list of displays per extension between all of a
// process's displays; unserialized, such calls damage the heap within a few hundred rounds.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovra/tools_computer/main_display.hpp"

namespace kovra::desktop_testing {
namespace {

TEST(X11Calls, QuestionsFromSeveralThreadsAtOnceLeaveTheProcessWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> present{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&present] {
      for (int round = 0; round < kRounds; ++round) {
        if (tools_computer::main_display_present()) present.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(present.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace kovra::desktop_testing
