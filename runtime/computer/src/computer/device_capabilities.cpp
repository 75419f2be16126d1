// The device check before a run's desktop tool acts, and the run's wait for the person to share a
// screen.

#include "kovra/runtime/computer/device_capabilities.hpp"

#include "kovra/base/async/call_clock.hpp"
#include "kovra/runtime/computer/accessibility_check.hpp"
#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/computer/screen_consent.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_computer/capture_client.hpp"
#include "kovra/tools_computer/helper_locator.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::runtime::computer {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;
namespace setup_error = tools_computer::setup_error;

// The run's computer token, read under the registry's lock.
std::optional<async::CancellationToken> run_computer_token(Services services, const std::string& run_id) {
  // None has two meanings here: the run is not active, or it has not used the computer yet. The
  // token is returned as a copy, so the caller can test it after the lock is gone.
  auto& registry = services->run_control.active_runs;
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(run_id);
  if (entry == registry.runs.end()) return std::nullopt;
  return entry->second.computer;
}

// Ties the run to the sharing that is on now. A run that already has a token keeps it, so one
// whose token was cancelled is refused here even though a screen is shared. A run that is no
// longer active gets no token and passes.
async::Task<Result<void>> attached(Services services, std::string run_id) {
  auto sharing = co_await services->computer->revocation();
  auto token = capture_grant::mark_use(services->run_control.active_runs, run_id, sharing);
  if (token && token->is_cancelled()) co_return session_ended();
  co_return ok();
}

async::Task<Result<void>> record(Services services, std::string conversation_id, std::string run_id,
                                 std::string kind, std::string title, std::optional<std::string> detail) {
  // Everything is captured by value, so the job does not depend on this coroutine's parameters.
  auto work = [=](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    return store::record_activity(store, feed, conversation_id, run_id, kind, title, detail);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(work));
}

// The run waits for the person from here: its status, what it is waiting for, and the app's
// event, in one transaction.
async::Task<Result<void>> begin_wait(Services services, std::string conversation_id, std::string run_id) {
  auto work = [=](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    // The status is written first, and a failure here skips the activity and the event. end_wait
    // later looks for this waiting state before it changes anything.
    KOVRA_TRY_VOID(store::finish_run(store, run_id, "waiting_user"));
    KOVRA_TRY_VOID(store::record_activity(store, feed, conversation_id, run_id, "device", "Chờ chia sẻ màn hình",
                                             std::string("Chọn các màn hình bạn muốn chia sẻ.")));
    store::publish_event(store, feed, "device.permission.required", conversation_id, run_id,
                            json::Value(json::Object{{"device", "computer"}}));
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(work));
}

// Back to "running" while the run still waits; a run stopped meanwhile keeps its new status.
async::Task<Result<void>> end_wait(Services services, std::string run_id) {
  auto work = [run_id](store::Store::Locked& store) -> Result<void> {
    // The test and the write share one transaction, so a stop cannot land between them and be
    // overwritten with "running".
    KOVRA_TRY(const bool waiting, store::run_waits_on_user(store.connection(), run_id));
    if (waiting) return store::finish_run(store, run_id, "running");
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(work));
}

// From the run's wait on: the consent, then the run's use of the sharing it got. The caller ends
// the wait and announces the end.
async::Task<Result<void>> wait_for_sharing(Services services, std::string run_id, async::CancellationToken cancel) {
  // The token is moved in because only the consent can be cancelled; services is copied because
  // attached still needs it afterwards.
  auto shared = co_await request_consent(services, std::move(cancel));
  if (!shared) co_return std::move(shared).error();
  co_return co_await attached(services, run_id);
}

}  // namespace

Error desktop_unsupported() { return Error::coded("computer_unsupported", tools_computer::kUnsupportedText); }

Error consent_timeout() {
  return rpc::observation_failure(
      "device_consent_timeout", "desktop", "Chưa hoàn tất cấp quyền",
      "Chưa nhận được quyền điều khiển máy tính. Bạn có thể gửi lại công việc khi sẵn sàng chọn màn "
      "hình.",
      "Hệ điều hành chưa hoàn tất yêu cầu chia sẻ màn hình trong thời gian chờ.");
}

Error session_ended() {
  return rpc::observation_failure(
      "device_session_ended", "desktop", "Quyền điều khiển đã kết thúc",
      "Phiên điều khiển không còn hiệu lực. Các công cụ khác vẫn có thể tiếp tục.",
      "Phiên điều khiển đã bị thu hồi, mất kết nối hoặc máy đã khóa; không mở lại yêu cầu quyền "
      "trong tác vụ hiện tại.");
}

// Walks the table from the top and takes the first row that fits, keeping the original message as
// the failure's last argument. "permission_incomplete" passes three rows and becomes
// "device_permission_incomplete"; a code with no row of its own reaches the last one and becomes
// "device_setup_unavailable".
Error setup_failure(const Error& error) {
  struct Row {
    std::string_view code;  // the session's error code; empty for any other
    Error::Code failure;
    std::string_view title;
    std::string_view message;
  };
  // The row with the empty code matches every error, so it has to stay last; a row added after it
  // would never be reached.
  static constexpr Row kRows[] = {
      {setup_error::kConsentCancelled, "device_consent_cancelled", "Chưa hoàn tất cấp quyền",
       "Yêu cầu chia sẻ màn hình đã đóng. Bạn có thể gửi lại công việc khi sẵn sàng cấp quyền."},
      {setup_error::kScreenRecordingMissing, "device_screen_recording_permission_missing",
       "Kovra chưa có quyền ghi màn hình",
       "Trong Cài đặt hệ thống → Quyền riêng tư & Bảo mật → Ghi màn hình, bật quyền cho Kovra. Nếu Kovra đã bật sẵn "
       "mà vẫn báo thiếu (thường sau khi cập nhật ứng dụng), hãy xoá mục đó khỏi danh sách rồi thêm lại. Mở lại ứng "
       "dụng nếu macOS yêu cầu, rồi thử chia sẻ màn hình."},
      {kControlPermissionMissingCode, "device_control_permission_missing", "Kovra chưa có quyền Trợ năng",
       "Trong Cài đặt hệ thống → Quyền riêng tư & Bảo mật → Trợ năng, bật mục “Kovra” (không phải “Kovra Capture”), "
       "rồi gửi lại công việc. Nếu “Kovra” đã bật mà vẫn báo thiếu, chọn mục đó, bấm “−” để xoá, rồi bấm “+” và thêm "
       "lại Kovra từ thư mục Ứng dụng."},
      {"permission_incomplete", "device_permission_incomplete", "Chưa có đủ quyền điều khiển",
       "Phiên này chưa được cấp đủ quyền chuột và bàn phím. Không có thao tác nào được gửi."},
      // The app names the system's sharing dialog the same way on every platform.
      {"screen_not_shared", "device_screen_not_shared", "Chưa chia sẻ màn hình",
       "Phiên này không có màn hình được chia sẻ. Khi thử lại, chọn màn hình và bật quyền tương tác trong hộp thoại "
       "macOS."},
      {"", "device_setup_unavailable", "Chưa mở được phiên chia sẻ màn hình",
       "Dịch vụ chụp màn hình macOS chưa sẵn sàng. Bạn có thể thử lại sau."},
  };
  for (const auto& row : kRows) {
    if (!row.code.empty() && row.code != error.code) continue;
    return rpc::observation_failure(row.failure, "desktop", std::string(row.title),
                                    std::string(row.message), error.message);
  }
  return error;  // not reached: the last row takes any error
}

// The order matters: the setting, then the run's own history, then a sharing that is already on,
// and only then the checks that lead to a dialog. A run is thus refused for a lasting reason
// before the person is disturbed. Once begin_wait is called, each path also calls end_wait, so the
// run does not stay in "waiting_user".
async::Task<Result<void>> evaluate(Services services, std::string conversation_id, std::string run_id,
                                   agent_core::ports::ExecuteContext context) {
  auto on = co_await computer_enabled(services);
  if (!on) co_return std::move(on).error();
  if (!*on) co_return rpc::service_error("computer_disabled");
  // Read before the status query, and used twice: a cancelled token refuses at once, and a live
  // one matters again below if no screen turns out to be shared.
  const auto earlier = run_computer_token(services, run_id);
  if (earlier && earlier->is_cancelled()) co_return session_ended();
  if (services->computer) {
    auto status = co_await services->computer->status();
    // A failed status query is not an error here; it counts as not connected and the checks go on.
    if (status && is_connected(*status)) co_return co_await attached(services, run_id);
  }
  // The run had a sharing and none is on now, so it ended, even though the token was not seen as
  // cancelled. Only a run that never held one may go on to ask.
  if (earlier) co_return session_ended();
  if (!services->computer) co_return desktop_unsupported();
  // Runs on the blocking pool, so that a slow answer from the desktop does not hold up the other
  // coroutines.
  if (!co_await async::run_blocking(services->blocking, tools_computer::desktop_reachable)) {
    co_return desktop_unsupported();
  }
  // Checked before the run is put into its wait, so a missing permission leaves the run's status
  // as it was. The refusal is also recorded as an activity, and if that fails, the store's error
  // is returned instead.
  if (auto trust = co_await check_trusted(services); !trust) {
    auto recorded = co_await record(services, conversation_id, run_id, std::string("accessibility_required"),
                                    std::string("Kovra chưa có quyền Trợ năng"), std::nullopt);
    if (!recorded) co_return std::move(recorded).error();
    co_return setup_failure(trust.error());
  }
  // The person's time does not count against the call's deadline.
  std::optional<async::Resume> paused;
  // The object stays alive until this coroutine ends, so the bookkeeping after the consent falls
  // within the pause as well. Without a clock there is no deadline to hold back.
  if (context.clock) paused.emplace(context.clock->wait());
  // end_wait is called even when the wait failed to begin; it changes nothing unless the run is
  // marked as waiting.
  if (auto begun = co_await begin_wait(services, conversation_id, run_id); !begun) {
    (void)co_await end_wait(services, run_id);
    co_return std::move(begun).error();
  }
  // No early return on failure: the status has to be put back and the end announced first, whether
  // the person agreed, refused or the call was cancelled.
  auto outcome = co_await wait_for_sharing(services, run_id, context.cancellation);
  auto ended = co_await end_wait(services, run_id);
  // True only when the consent succeeded and the run was attached to it; a run whose token was
  // cancelled meanwhile announces false.
  json::Value data(json::Object{{"connected", static_cast<bool>(outcome)}});
  co_await store::publish_event(services::store_jobs(*services), std::string("device.permission.finished"),
                                   conversation_id, run_id, std::move(data));
  // The consent's own error goes first, as it is the one that explains the refusal. A failure of
  // end_wait is returned only when the sharing itself succeeded.
  if (!outcome) co_return outcome;
  co_return ended;
}

}  // namespace kovra::runtime::computer
