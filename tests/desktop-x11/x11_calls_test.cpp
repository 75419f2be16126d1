// X calls from several threads at once leave the process whole: the runtime's own questions to the
// display, asked as its blocking pool and task threads ask them (each opens a display, asks RandR,
// and closes it), and the capture helper's X back end as a display switch has it (the new stream's
// thread opens its screen reader, a connection of its own asked for XShm, while the old stream's
// thread closes its reader). The extension libraries keep one list of displays per extension,
// shared by all of a process's displays; unserialised, such calls damage the heap within a few
// hundred rounds of the first kind and a few thousand of the second.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovra/platform_linux/screen_reader.hpp"
#include "kovra/tools_computer/main_display.hpp"

namespace kovra::desktop_testing {
namespace {

TEST(X11Calls, CallsFromSeveralThreadsAtOnceLeaveTheProcessWhole) {
  struct Case {
    const char* name;
    int threads;
    int rounds;
    bool (*call)();  // one round's calls; false when they found no display
  };
  const Case cases[] = {
      {"the runtime's display questions", 4, 400, [] { return tools_computer::main_display_present(); }},
      {"the capture helper's screen readers opened and closed", 2, 4000,
       [] { return platform_linux::ScreenReader::open(platform::RectF{0, 0, 64, 36}) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < c.rounds; ++round) {
          if (c.call()) answered.fetch_add(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), c.threads * c.rounds);
  }
}

}  // namespace
}  // namespace kovra::desktop_testing
