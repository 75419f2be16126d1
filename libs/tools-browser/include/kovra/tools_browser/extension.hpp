#pragma once
// The runtime's side of the meeting point with a browser extension (or the desktop app's browser
// pane): a loopback TCP listener advertised by the descriptor `extension.json`, the hello/welcome
// handshake that proves a native host was registered for this runtime, one connected session at a
// time, and the requests sent to that session.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_browser/readiness.hpp"

namespace kovra::tools_browser {

namespace text {
inline constexpr std::string_view kConnectTab = "Hãy kết nối tab bằng tiện ích Kovra trên Chrome/Edge.";
inline constexpr std::string_view kExtensionTimedOut = "Extension request timed out; reconnect before continuing";
}  // namespace text

inline constexpr std::string_view kDescriptorName = "extension.json";
inline constexpr std::size_t kMaxHello = 4096;  // the hello line, its line feed included
inline constexpr std::string_view kWelcome = "{\"connected\":true,\"capabilities\":[\"readiness_events_v1\"]}\n";

struct ExtensionTiming {
  async::Duration handshake = std::chrono::seconds(5);
  async::Duration request = std::chrono::seconds(30);
};

class Extension {
 public:
  // Opens the listener on 127.0.0.1, writes the descriptor into `folder` and starts accepting.
  // Handshakes and requests run on `executor`, their deadlines on `clock`. `links_allowed` is the
  // first state of `take_links`, in force before the first accept.
  static Result<Extension> listen(const std::filesystem::path& folder, std::vector<std::string> allowed_origins,
                                  async::Executor executor, std::shared_ptr<const async::Clock> clock,
                                  ExtensionTiming timing = {}, bool links_allowed = true);

  // One request to the connected session; without one, `status` answers {connected: false, mode:
  // "extension"} and every other method fails with the request to connect the tab.
  async::Task<Result<json::Value>> request(std::string method, json::Value params) const;
  // Ends the connected session, if any.
  async::Task<void> close() const;
  // Whether a session is connected whose link is alive and in sync (waits for the link lock).
  async::Task<bool> ready() const;

  // The `capabilities` the connected session reported with its last observation (null while it
  // has reported none), one entry per connected session; empty when none is connected.
  std::vector<json::Value> reported_capabilities() const;

  const ReadinessCache& readiness() const;
  std::uint16_t port() const;
  // Stops accepting; a connected session carries on until it ends or is closed.
  void stop() const;
  // Whether a native host may open a new session. While not, every connection is refused as a bad
  // hello is, so a browser that keeps retrying never gets back in; a connected session is left to
  // its owner to close.
  void take_links(bool allowed) const;

  struct Shared;

 private:
  explicit Extension(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Writes `text` to `folder/name` through a new 0600 file renamed over the old one, so that a
// symbolic link planted under the name is replaced, never followed.
Result<void> replace_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

}  // namespace kovra::tools_browser
