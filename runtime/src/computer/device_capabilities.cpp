// The device check before a run's desktop tool acts.

#include "kovra/runtime/computer/device_capabilities.hpp"

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::computer {
namespace {

// Reads the `computer` switch in a read job, on the locked store, and hands back a failed job as
// an error rather than as "off".
async::Task<Result<bool>> switched_on(std::shared_ptr<services::RuntimeServices> services) {
  auto read = [](store::Store::Locked& store) -> Result<bool> { return store.state().capabilities.computer; };
  auto work = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(work);
}

// Only the JSON value true counts. A status that is no object, a missing flag, 1 or "true" all
// read as not connected.
bool connected(const json::Value& status) {
  const auto* fields = status.if_object();
  const auto* flag = fields != nullptr ? fields->if_contains("connected") : nullptr;
  return flag != nullptr && *flag == json::Value(true);
}

// Sharing is asked for by the person through the app (native.connect); a run does not open the
// consent dialog on its own.
Error not_shared() {
  return rpc::observation_failure(
      "device_screen_not_shared", "desktop", "Chưa chia sẻ màn hình",
      "Phiên này không có màn hình được chia sẻ. Khi thử lại, chọn màn hình và bật quyền tương tác trong hộp thoại "
      "macOS.",
      "No screen is shared");
}

}  // namespace

// The order of checks decides which error the run gets. The stored switch comes first, so a
// disabled feature is reported without asking the device.
async::Task<Result<void>> evaluate(std::shared_ptr<services::RuntimeServices> services) {
  auto on = co_await switched_on(services);
  if (!on) co_return std::move(on).error();
  if (!*on) co_return rpc::service_error("computer_disabled");
  if (services->computer) {
    auto status = co_await services->computer->status();
    // A failed status call is not returned; it falls through and is told apart below as
    // unsupported or not shared.
    if (status && connected(*status)) co_return Result<void>();
  }
  // Without a computer service or a helper there is no screen to share, so asking the person to
  // share one would not help.
  if (!services->computer || !tools_computer::helper_path()) {
    co_return Error("computer_unsupported", std::string(kUnsupportedText));
  }
  co_return not_shared();
}

}  // namespace kovra::runtime::computer
