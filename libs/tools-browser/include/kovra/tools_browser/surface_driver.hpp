#pragma once
// The browser's surface driver: the batch runner's steps become `observe` and `act` requests to a
// browser back end, checked against the page snapshot the model last saw, so that control ids and
// screenshot pixels are never applied to a page that changed since. One driver lives for one batch
// or one lone observation; its builder moves the last seen snapshot in and takes the newest out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_common/surface_runner.hpp"

namespace kovra::tools_browser {

// Where a driver's requests go: a browser worker, the extension's session or the pane service.
class Rpc {
 public:
  virtual ~Rpc() = default;
  virtual async::Task<Result<json::Value>> rpc(std::string method, json::Value params) = 0;
};

namespace surface {

namespace ts = tools_common::surface;

namespace text {
inline constexpr std::string_view kPageChanged =
    "The page changed (navigation or reload), so ids and pixels from the earlier observation no longer apply. "
    "Use the observation in this result and send the remaining steps again.";
}  // namespace text

inline constexpr std::uint64_t kWaitBudgetMs = 6000;
inline constexpr std::uint64_t kActWaitMs = 3000;
inline constexpr std::uint64_t kOptionLimit = 200;

class Driver final : public ts::SurfaceDriver {
 public:
  // `shown`: the snapshot the model last saw; `continue_view`: a batch (true) or a lone
  // observation request (false).
  Driver(std::optional<json::Value> shown, std::shared_ptr<Rpc> backend, bool continue_view);

  async::Task<Result<ts::Observed>> observe(ts::ObserveRequest request) override;
  async::Task<Result<std::vector<ts::Window>>> windows() override;
  async::Task<Result<std::optional<std::string>>> perform(ts::Step step) override;
  async::Task<Result<bool>> appears(std::string text) override;
  async::Task<Result<bool>> enters_password(ts::Step step) override;
  async::Task<std::optional<ts::LabelledTarget>> target(ts::Step step) override;
  async::Task<std::vector<std::optional<ts::LabelledTarget>>> plan(std::vector<ts::Step> steps) override;
  async::Task<Result<void>> settle(async::Duration budget) override;
  ts::Include after_batch_include(bool positional, bool completed) const override;

  // The snapshot of the last observation, taken out.
  std::optional<json::Value> take_latest() { return std::exchange(latest_, std::nullopt); }
  const std::optional<json::Value>& shown() const { return shown_; }
  std::uint64_t wait_budget_ms() const { return wait_budget_ms_; }

 private:
  async::Task<Result<const json::Value*>> fresh_page(bool screenshot);
  void same_view(json::Object& params) const;
  async::Task<Result<json::Value>> act(json::Object params);
  async::Task<Result<json::Value>> act_on_page(json::Object params);
  async::Task<Result<json::Value>> resolve(const std::string& id, bool strict);
  async::Task<Result<void>> pixel_check();
  async::Task<Result<std::optional<std::string>>> act_on_control(std::string kind, std::string id, bool strict);
  async::Task<Result<std::optional<std::string>>> scroll(std::int32_t dx, std::int32_t dy);
  async::Task<Result<std::optional<std::string>>> key(std::string keys, std::optional<std::string> id);

  std::optional<json::Value> shown_;
  std::optional<json::Value> page_;
  std::optional<json::Value> latest_;
  std::shared_ptr<Rpc> backend_;
  std::uint64_t wait_budget_ms_ = kWaitBudgetMs;
  bool navigated_ = false;
  bool scrolled_ = false;
  bool pixels_used_ = false;
  bool continue_view_ = false;
};

// A driver failure of `kind` with the reason the model reads.
Error driver_error(ts::DriverErrorKind kind, std::string reason);

// What a batch needs approved, from the sites of its steps on the snapshot the model last saw.
std::vector<ts::Need> needs(const json::Value* snapshot, const ts::Batch& batch);

// Sets the snapshot's screenshot (image_base64, content_type, observation_id, screen) in `result`.
void attach(json::Object& result, const json::Value& snapshot);

// One label per step, naming controls by their text in the snapshot.
std::vector<std::string> labels(const ts::Batch& batch, const json::Value* snapshot);

// The browser's key name for a folded key name, or none.
std::optional<std::string> browser_key(std::string_view key);

// The value to send for the option called `name` of a select element.
std::optional<std::string> option_value(const json::Value& element, std::string_view name);

bool has_ref(const json::Value& snapshot, std::string_view id);
bool checkable(const json::Value& element);

}  // namespace surface
}  // namespace kovra::tools_browser
