// The capture helper's X back end on two threads at once, as a display switch has it: the new
// stream's thread opens its screen reader (a connection of its own, asked for XShm) while the old
// stream's thread closes its reader. The process stays whole. The extension libraries keep one
// list of displays per extension, shared by all of a process's displays; unserialised, two such
// threads damage the heap within a few thousand rounds.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovra/platform_linux/screen_reader.hpp"

namespace kovra::desktop_testing {
namespace {

TEST(ScreenReaders, OpenedAndClosedOnTwoThreadsAtOnceLeaveTheProcessWhole) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 4000;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&opened] {
      for (int round = 0; round < kRounds; ++round) {
        if (platform_linux::ScreenReader::open(platform::RectF{0, 0, 64, 36})) opened.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace kovra::desktop_testing
