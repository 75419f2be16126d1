// The stdio transport against a real child process: an owner may drop the transport from inside
// its own message callback, on the reader thread, while the server is still writing; and once a
// server has ended, what it read of the messages sent is known.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/tools_mcp/transport.hpp"

namespace kovra::tools_mcp {
namespace {

TEST(StdioTransport, DroppedFromItsOwnMessageCallbackWhileTheServerWrites) {
  for (int round = 0; round < 20; ++round) {
    NativeProcessLauncher launcher;
    PreparedCommand command{"/bin/sh", {"-c", "while :; do echo '{\"n\":1}'; done"}, "/", {{"PATH", "/usr/bin:/bin"}}};
    auto launched = launcher.launch(command);
    ASSERT_TRUE(launched) << launched.error().message;

    std::mutex owner_lock;
    std::unique_ptr<Transport> owned = std::move(*launched);
    Transport* transport = owned.get();
    std::promise<void> dropped;
    TransportCallbacks callbacks;
    callbacks.message = [&](json::Value) {
      std::unique_ptr<Transport> last;
      {
        std::lock_guard guard(owner_lock);
        last = std::move(owned);
      }
      if (last) {
        last.reset();
        dropped.set_value();
      }
    };
    callbacks.ended = [] {};
    {
      std::lock_guard guard(owner_lock);
      transport->start(std::move(callbacks));
    }
    ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// Two messages sent while the server runs its script; after its end, whether it read nothing from
// each one on, and what a process of the server that outlives the end finds left of them.
TEST(StdioTransport, TellsWhatAnEndedServerNeverRead) {
  struct Case {
    const char* script;
    bool first_unread;
    bool second_unread;
  };
  const std::vector<Case> cases = {
      {"sleep 0.3", true, true},
      {"read line; sleep 0.3", false, true},
      {"read line; read line; sleep 0.3", false, false},
      // A process outside the server's group holds its input long after the end, never reading.
      {"exec 3<&0; setsid sleep 4 <&3 >/dev/null & sleep 0.3", true, true},
      // One that reads it after the end finds nothing: what was answered as unread stays so.
      {"exec 3<&0; setsid sh -c 'sleep 1; cat >\"$LATE.part\"; mv \"$LATE.part\" \"$LATE\"' <&3 >/dev/null & "
       "sleep 0.3",
       true, true},
  };
  const auto late = std::filesystem::temp_directory_path() / ("stdio-late-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(late);
    NativeProcessLauncher launcher;
    auto launched = launcher.launch(
        PreparedCommand{"/bin/sh", {"-c", c.script}, "/", {{"PATH", "/usr/bin:/bin"}, {"LATE", late.string()}}});
    ASSERT_TRUE(launched) << launched.error().message;
    auto transport = std::move(*launched);
    std::promise<void> ended;
    transport->start(TransportCallbacks{[](json::Value) {}, [&ended] { ended.set_value(); }});
    const auto first = transport->send(json::Object{{"n", 1}});
    const auto second = transport->send(json::Object{{"n", 2}});
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(transport->unread_since(*first));
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(transport->unread_since(*first), c.first_unread);
    EXPECT_EQ(transport->unread_since(*second), c.second_unread);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(late) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(late));
  EXPECT_EQ(std::filesystem::file_size(late), 0u);
  std::filesystem::remove(late);
}

}  // namespace
}  // namespace kovra::tools_mcp
