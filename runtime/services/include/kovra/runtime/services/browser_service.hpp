#pragma once
// The browser pane service: the one browser the runtime drives for the person, through one of
// three back ends (its own browser worker, the person's browser through the extension, or the
// desktop app's browser pane). It keeps the mode, starts the worker on first need, forwards every
// browser request of the desktop methods and of the runs' browser tools to the back end of the
// current mode, and remembers the last page each conversation observed.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_browser/browser_worker.hpp"
#include "kovra/tools_browser/extension.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::services::browser {

namespace text {
inline constexpr std::string_view kCapabilityDisabled = "This capability is disabled in Settings.";
inline constexpr std::string_view kBrowserOff = "Trình duyệt đã tắt trong Cài đặt.";
inline constexpr std::string_view kStopBeforeConnect = "Hãy dừng tác vụ trước khi kết nối lại.";
inline constexpr std::string_view kStopBeforeDisconnect = "Hãy dừng tác vụ trước khi ngắt trình duyệt.";
inline constexpr std::string_view kExtensionNotConnected = "Tiện ích trình duyệt chưa kết nối. Kiểm tra trong Cài đặt.";
inline constexpr std::string_view kPaneNotReady =
    "Khung trình duyệt chưa sẵn sàng. Hãy mở lại cửa sổ Kovra rồi thử lại.";
}  // namespace text

inline constexpr std::string_view kPaneOrigin = "kovra-desktop://pane";

struct BrowserService {
  std::filesystem::path profile_dir;
  std::string node_path;
  std::string worker_script;
  std::optional<tools_browser::Extension> extension;
  std::optional<tools_browser::Extension> pane;
  async::Executor executor;
  std::shared_ptr<const async::Clock> clock;

  async::AsyncMutex worker_lock;
  // Read and written under worker_lock; written under worker_end_lock too, which the end of input
  // takes instead, since a request in flight holds worker_lock for as long as the worker is silent.
  std::shared_ptr<tools_browser::Browser> worker;
  std::mutex worker_end_lock;
  bool worker_ended = false;  // under worker_end_lock: the input has ended, no worker starts again

  std::mutex worker_readiness_lock;
  tools_browser::ReadinessCache worker_readiness;

  std::mutex mode_lock;
  std::string mode = "dedicated";
  // The channel of the last `browser.connect`; a run's own connect of the worker uses it.
  std::string channel = "chrome";

  std::mutex pages_lock;
  std::map<std::string, json::Value> pages;
};

// Opens the extension's and the pane's listeners under `data_dir` and builds the service. With
// `browser_on` false (the browser capability is off) both listeners refuse every link
// from its first accept on.
Result<std::shared_ptr<BrowserService>> open(const std::filesystem::path& data_dir,
                                             std::vector<std::string> extension_origins, std::string node_path,
                                             std::string worker_script, async::Executor executor,
                                             bool browser_on = true);

// Follows the browser capability: while it is off the extension's native host and the app's pane
// are refused, so a browser whose session was closed cannot reconnect behind the switch; on again,
// they may.
void take_browser_links(BrowserService& service, bool browser_on);

// Sets the worker (null: none); under worker_lock. False, with the worker ended, once the input
// has ended.
bool keep_worker(BrowserService& service, std::shared_ptr<tools_browser::Browser> worker);

// The end of input: the worker is killed now, its request in flight abandoned (the next start
// settles what it was doing, as after a kill), and none starts again.
void end_worker(BrowserService& service);

// Every browser request: to the back end of the current mode. `conversation` keys the stored page.
async::Task<Result<json::Value>> handle(std::shared_ptr<RuntimeServices> services, std::string method,
                                        json::Value params, std::optional<std::string> conversation);

// The pane listener while the pane mode is on.
std::optional<tools_browser::Extension> pane(BrowserService& service);
bool uses_extension(BrowserService& service);
// What the connected extension sessions last reported of their `capabilities` (Extension::
// reported_capabilities); nothing when the browser does not work through the extension.
std::optional<std::vector<json::Value>> extension_sessions(BrowserService& service);
void set_mode(BrowserService& service, std::string mode);
// The readiness of the back end of the current mode, as a run of `conversation` is told it. In the
// pane mode the tab is the active one of the conversation's last observed page. Takes the
// service's locks one at a time.
tools_browser::Readiness recovery_readiness(BrowserService& service, const std::string& conversation);
void clear_pages(BrowserService& service);
void store_page(BrowserService& service, const std::string& key, std::optional<json::Value> page);
std::optional<json::Value> stored_page(BrowserService& service, const std::string& key);

// {connected: false, mode}.
json::Value not_connected(std::string_view mode);

// The refusal of a disabled capability for the tools of the browser and the desktop.
std::optional<Error> capability_disabled(bool browser, bool computer, std::string_view tool);

// Whether the browser capability is on, read through a store job.
async::Task<Result<bool>> browser_enabled(std::shared_ptr<RuntimeServices> services);

// The browser member of the system status: the current back end's status, or not connected.
async::Task<json::Value> status(std::shared_ptr<RuntimeServices> services);

}  // namespace kovra::runtime::services::browser
