// The stdio transport against a real child process: an owner may drop the transport from inside
// its own message callback, on the reader thread, while the server is still writing.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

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

}  // namespace
}  // namespace kovra::tools_mcp
