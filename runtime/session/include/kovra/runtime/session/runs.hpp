#pragma once
// Hosted runs: the admission of a new run (`run_start`), its registration and launch, and the
// driver task that carries the engine run to its end and settles it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/run_params.hpp"
#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"
#include "kovra/runtime/store/events.hpp"

namespace kovra::runtime::session {

// The refusal of a run start while another start holds the run-start gate: nothing about the
// request itself, so callers tell it by its code and may send the same request again.
inline constexpr std::string_view kDeviceBusy = "device_busy";

// Failures of a run start that carry a sentence rather than a code.
inline constexpr std::string_view kPromptInvalid = "Yêu cầu phải có nội dung và tối đa 30.000 ký tự.";
inline constexpr std::string_view kRequestIdInvalid = "Mã yêu cầu không hợp lệ.";
inline constexpr std::string_view kContextWindowMissing = "Nhập context window trong Cài đặt model.";
inline constexpr std::string_view kConversationBusy = "Hội thoại này đang có tác vụ chạy. Hãy dừng hoặc chờ hoàn tất.";
inline constexpr std::string_view kRunNotFound = "Không tìm thấy tác vụ.";
inline constexpr std::size_t kMaxPromptChars = 30000;

// The stable code of a run whose rows were written but whose launch failed.
inline constexpr std::string_view kLaunchFailedCode = "run_launch_failed";

// Whether the prompt has a character that is not white space and at most 30000 characters.
bool prompt_acceptable(std::string_view prompt);

// Lower-case hexadecimal SHA-256 of {"request": params, "maintenance": flag}.
std::string admission_fingerprint(const protocol::RunStartParams& params, bool maintenance);

// Writes that ride on the commit of the run's rows, ahead of them: the submission a run start
// records and claims, so both cost one synced commit. `committed` is set once that commit held
// them; a start refused before it, or whose write rolled back, leaves it false.
struct StartRider {
  std::function<Result<void>(store::Store::Locked&, store::EventFeed&)> write;
  // Runs after the run's rows and `run.started`, in their commit: what they changed of the
  // submission goes out with the start's lines.
  std::function<Result<void>(store::Store::Locked&, store::EventFeed&)> written;
  bool committed = false;
};

// Admits a new run and launches it; answers {run_id, conversation_id, status}.
async::Task<Result<json::Value>> run_start(protocol::RunStartParams params,
                                           std::shared_ptr<services::RuntimeServices> services,
                                           std::shared_ptr<const Subsystems> subsystems, bool maintenance,
                                           std::shared_ptr<StartRider> rider = nullptr);

struct EngineOpening;

// What the launcher hands the driver.
struct LaunchRecord {
  std::string run_id;
  std::string conversation_id;
  agent_types::settings::Settings settings;
  bool maintenance = false;
  // The run's skills were bound in the transaction that wrote its rows.
  bool bound = false;
  // What the engine of a bound run reads first, read by that transaction's job; none when the
  // engine must read it itself.
  std::shared_ptr<EngineOpening> opening = nullptr;
};

// Enters the run into the registry. A run id that is still registered is refused: its driver is
// still running, and a second one would race it over the same rows.
Result<services::ActiveRun> register_run(services::ActiveRuns& runs, std::string_view run_id,
                                         std::string conversation_id);

// Has the pool load and set up the HTTP library (`http::prepare`, which does it once per process):
// the first model request would otherwise wait for it. Called as soon as a run is certain to be
// written, so the load overlaps the run's own writes as well as its request's reads.
void prepare_model_transport(services::RuntimeServices& services);
// The same load, done on the pool before the caller goes on: a sign-in to a provider, after which
// a person's first turn may come at once. Beside that turn the load took the turn's own processor
// time (a few milliseconds of mapping and relocating libraries) wherever cores are few.
async::Task<void> model_transport_ready(services::RuntimeServices& services);

// Spawns the driver of a run that `register_run` entered and whose start was announced.
void drive_registered_run(std::shared_ptr<services::RuntimeServices> services,
                          std::shared_ptr<const Subsystems> subsystems, LaunchRecord launch,
                          services::ActiveRun entry, const async::Executor& executor);

// The end of a child agent's run, which the engine executed and whose end it recorded: settled as
// a driven run's end is (its processes and devices let go, `run.finished` stored and written with
// the status that stands), then out of the registry. A run the engine left waiting only leaves the
// registry.
async::Task<void> end_child_run(std::shared_ptr<services::RuntimeServices> services,
                                std::shared_ptr<const Subsystems> subsystems, std::string conversation_id,
                                std::string run_id, agent_types::settings::Settings settings, Result<void> outcome);

// Settles a run whose rows exist but that has no driver: failed with `code`, announced by
// `run.finished`. Never fails; a run that has already ended is left as it is, and a stop recorded
// for it makes it cancelled. A registered run leaves the registry, and its waiters are woken.
async::Task<void> settle_orphan(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                std::string run_id, std::string code);
// The same with the notice in `locale`, telling `failure` as its detail.
async::Task<void> settle_orphan(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                std::string run_id, std::string code, Error failure, std::string locale);

// The notice the person sees for a failed run, in the run's locale.
json::Object failure_notice(const Error& failure, std::string_view locale);
// The code that notice carries, which is also the reason the run's end gives.
std::string failure_code(const Error& failure);

// The title a new conversation shows until the model made one: the first line of its first
// message, at most 70 characters.
std::string placeholder_title(std::string_view first_message);

// A model-made conversation title made safe to store and show: control characters removed, white
// space collapsed, at most 80 characters; none when nothing is left.
std::optional<std::string> clean_title(std::string_view text);

}  // namespace kovra::runtime::session
