#pragma once
// The one object through which the runtime uses the person's computer: screen sharing through
// the capture helper (status, connect, disconnect, preview) and the desktop tools of runs. The
// publication state sits behind an asynchronous lock held across each whole operation, a connect
// included (the person may take up to 115 s to answer); the status can still be read at any time
// from the copy remembered last.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools/computer_session.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::tools_computer {

class LocalComputer final : public tools::ComputerSession, public std::enable_shared_from_this<LocalComputer> {
 public:
  using Task = agent_core::ports::Task<Result<json::Value>>;

  // Blocking work (the capture pipe, image encoding) runs on `blocking`.
  static std::shared_ptr<LocalComputer> make(async::Executor blocking, ClientTimes times = {});

  // Never waits: the status remembered last (a fresh one while nothing holds the session).
  json::Value status_now();
  Task status();
  // Asks the person to share a screen unless a screen is already shared; `abandon` ends a wait
  // for the person's answer.
  Task connect(async::CancellationToken abandon);
  // Ends the sharing and forgets every observation; the status afterwards.
  Task end_sharing();
  Task preview(json::Value arguments);
  // Forgets what the desktop driver keeps between observations.
  agent_core::ports::Task<void> reset();
  // Fires once the sharing ended (at once when nothing is shared).
  agent_core::ports::Task<async::CancellationToken> revocation();

  // The observation owner: the run the current observation was taken for.
  agent_core::ports::Task<void> bind_observation_owner(std::string run_id);
  agent_core::ports::Task<bool> owns_observation(std::string run_id);
  // Ends the sharing, unless `run_id` names a run that does not own the current observation;
  // whether it was ended.
  agent_core::ports::Task<bool> release(std::optional<std::string> run_id);

  // Runs `body` on the desktop driver of the shared screen (if any), holding the session for the
  // whole of it; `cancel` stops the driver's waits.
  using DriverBody = std::function<agent_core::ports::Task<json::Value>(tools_common::surface::SurfaceDriver&)>;
  agent_core::ports::Task<json::Value> drive(async::CancellationToken cancel, DriverBody body);

  agent_core::ports::Task<Result<json::Value>> observe(std::string run_id, json::Value arguments) override;
  agent_core::ports::Task<Result<json::Value>> act(std::string run_id, json::Value arguments,
                                                   async::CancellationToken cancellation,
                                                   std::shared_ptr<agent_core::ports::StepJournal> journal,
                                                   std::string invocation_id) override;
  agent_core::ports::Task<Result<json::Value>> act_with(std::string run_id, json::Value arguments,
                                                        async::CancellationToken cancellation,
                                                        std::string invocation_id, tools::StepHooks hooks) override;
  // Steps that name a control or window seen in an observation are labelled with its name.
  agent_core::ports::Task<Result<std::vector<std::string>>> labels(json::Value arguments) override;
  // The approvals the batch needs, each step's application planned from the screen as it is now.
  agent_core::ports::Task<Result<std::vector<tools_common::surface::Need>>> needs(json::Value arguments) override;
  agent_core::ports::Task<void> clear_observation(std::optional<std::string> run_id) override;
  agent_core::ports::Task<void> disconnect() override;

 private:
  LocalComputer(async::Executor blocking, ClientTimes times);
  json::Value remember(json::Object status);

  async::Executor blocking_;
  ClientTimes times_;
  async::AsyncMutex native_lock_;
  Native native_;  // under native_lock_
  std::shared_ptr<DesktopState> desktop_ = std::make_shared<DesktopState>();  // under native_lock_
  std::mutex status_mutex_;
  std::optional<json::Value> last_status_;
  std::optional<async::CancellationToken> live_;  // the shared session's token, under status_mutex_
};

}  // namespace kovra::tools_computer
