// The computer session: locking, the blocking pool and the remembered status.

#include "kovra/tools_computer/local_computer.hpp"

#include "kovra/base/async/task.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::tools_computer {

using agent_core::ports::Task;

// Each coroutine below calls shared_from_this to stay alive across its suspensions, which works
// only on an object already owned by a shared_ptr, so instances are created here.
std::shared_ptr<LocalComputer> LocalComputer::make(async::Executor blocking, ClientTimes times) {
  return std::shared_ptr<LocalComputer>(new LocalComputer(std::move(blocking), times));
}

LocalComputer::LocalComputer(async::Executor blocking, ClientTimes times)
    : blocking_(std::move(blocking)), times_(times) {}

// Callers hold native_lock_, because native_ is read here; status_mutex_ guards only last_status_
// and live_, the copies that status_now reads without that lock. Keeping the token beside the
// status lets a later read notice that this very session has ended.
json::Value LocalComputer::remember(json::Object status) {
  json::Value value(std::move(status));
  std::lock_guard guard(status_mutex_);
  last_status_ = value;
  live_ = native_.session() ? std::optional(native_.session()->token()) : std::nullopt;
  return value;
}

// Answers without waiting for native_lock_, so it does not stall while connect or drive holds the
// session. Until something has been remembered it reports the status of a newly made Native.
json::Value LocalComputer::status_now() {
  std::lock_guard guard(status_mutex_);
  if (!last_status_) return Native().status();
  // A helper that ended by itself ends the sharing without anyone holding the session.
  if (live_ && live_->is_cancelled() && last_status_->is_object() &&
      last_status_->get_object().at("connected") == json::Value(true)) {
    // The edit is made in the remembered value itself, so the connected test above fails from the
    // next call on, until remember stores another status.
    auto& s = last_status_->get_object();
    s["connected"] = false;
    s["semantic_scope"] = false;
    s["scope"] = nullptr;
    s["display_count"] = 0;
    s["session_generation"] = nullptr;
    s["detail"] = "Chọn màn hình để chia sẻ";
  }
  return *last_status_;
}

LocalComputer::Task LocalComputer::status() {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  co_return remember(native_.status());
}

LocalComputer::Task LocalComputer::connect(async::CancellationToken abandon) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  if (native_.connected()) co_return remember(native_.status());
  // Clears what an ended session left behind, and draws a new generation, before a replacement is
  // started.
  native_.reset();
  // Runs on the blocking pool while this coroutine keeps both the lock and self, so the captured
  // this stays valid and no other lock holder touches native_ meanwhile.
  auto started = [this, abandon]() -> Result<void> {
    const auto helper = helper_path();
    if (!helper) return Error::coded("computer_session", "macOS capture helper is missing");
    KOVRA_TRY(auto session, CaptureSession::start(helper->string(), helper_environment(), abandon, times_));
    return native_.install(std::move(session));
  };
  auto outcome = co_await async::run_blocking(blocking_, std::move(started));
  // Remembered before the outcome is examined: after a failed start the reset above has already
  // changed native_, and status_now would otherwise go on showing the former state.
  json::Value status = remember(native_.status());
  if (!outcome) co_return std::move(outcome).error();
  co_return status;
}

LocalComputer::Task LocalComputer::end_sharing() {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  // Dropping the session waits for nothing: the watcher ends the helper on its own thread.
  co_return remember(native_.reset());
}

LocalComputer::Task LocalComputer::preview(json::Value arguments) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  auto run = [this, arguments = std::move(arguments)]() { return native_.preview(arguments); };
  auto answer = co_await async::run_blocking(blocking_, std::move(run));
  remember(native_.status());
  co_return answer;
}

Task<void> LocalComputer::reset() {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  desktop_->reset();
}

// Without a session the returned token is already cancelled, so a caller that watches for the end
// of sharing sees it at once.
Task<async::CancellationToken> LocalComputer::revocation() {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  if (native_.session()) co_return native_.session()->token();
  async::CancellationToken fired;
  fired.cancel();
  co_return fired;
}

Task<void> LocalComputer::clear_observation(std::optional<std::string> run_id) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  if (!run_id || native_.owner() == run_id) native_.clear_observation();
}

Task<void> LocalComputer::bind_observation_owner(std::string run_id) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  native_.bind_observation_owner(run_id);
}

Task<bool> LocalComputer::owns_observation(std::string run_id) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  co_return native_.owner() == run_id;
}

// With a run_id, sharing ends only if that run owns the observation; otherwise nothing changes and
// the answer is false. Without one it ends whoever the owner is.
Task<bool> LocalComputer::release(std::optional<std::string> run_id) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  if (run_id && native_.owner() != run_id) co_return false;
  remember(native_.reset());
  co_return true;
}

// The lock is held for as long as body runs, so a whole series of driver steps works on one
// session while connect, release and the others wait.
Task<json::Value> LocalComputer::drive(async::CancellationToken cancel, DriverBody body) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  DesktopDriver driver(desktop_, native_.session(), blocking_, std::move(cancel));
  auto answer = co_await body(driver);
  remember(native_.status());
  co_return answer;
}

Task<void> LocalComputer::disconnect() {
  auto self = shared_from_this();
  auto ended = co_await end_sharing();
  (void)ended;
}

}  // namespace kovra::tools_computer
