// Stopping processes: one by its id, or every active one of a run.

#include <unistd.h>

#include <cerrno>

#include "kovra/base/async/clock.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

constexpr auto kConfirmLimit = std::chrono::seconds(12);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The record's status, none when it is gone.
async::Task<std::optional<std::string>> status_of(std::shared_ptr<Processes::Shared> shared, std::string id) {
  auto guard = co_await shared->lock.hold();
  const Process* record = shared->find(id);
  if (record == nullptr) co_return std::nullopt;
  co_return record->status;
}

// The active processes of the run (of every run without one), previews left out on request.
async::Task<std::vector<std::string>> to_stop(std::shared_ptr<Processes::Shared> shared,
                                              std::optional<std::string> run_id, bool keep_previews) {
  auto guard = co_await shared->lock.hold();
  std::vector<std::string> ids;
  for (const auto& [id, record] : shared->records) {
    if (run_id && record.run_id != *run_id) continue;
    if (!is_active(record.status) || (keep_previews && record.preview)) continue;
    ids.push_back(id);
  }
  co_return ids;
}

}  // namespace

async::Task<bool> Processes::has_active(std::optional<std::string> run_id, bool keep_previews) const {
  auto ids = co_await to_stop(shared_, run_id, keep_previews);
  co_return !ids.empty();
}

async::Task<Result<json::Value>> Processes::stop(std::string id, std::optional<std::string> run_id) const {
  auto shared = shared_;
  auto clock = shared->settings.clock;
  std::string unit;
  std::string lease;
  async::CancellationToken cancel;
  {
    auto guard = co_await shared->lock.hold();
    const Process* found = shared->find(id);
    if (found == nullptr || run_id) {
      auto owned = owned_process(found, run_id.value_or(std::string()));
      if (!owned) co_return std::move(owned).error();
    }
    unit = found->unit;
    lease = found->lease_path;
    cancel = found->cancel;
  }
  // The stop is marked before the lease goes: a worker that ends as soon as its lease is gone
  // must already read as stopped, not as a process that exited on its own.
  cancel.cancel();
  if (::unlink(lease.c_str()) != 0 && errno != ENOENT) co_return fd::os_error(errno);
  const auto deadline = async::after(clock->now(), kConfirmLimit);
  std::optional<std::string> status;
  while (true) {
    status = co_await status_of(shared, id);
    if (!status || *status != "running") break;
    if (clock->now() >= deadline) {
      co_return Error::coded("process_stop_unconfirmed", "Process worker did not confirm termination");
    }
    co_await async::sleep_for(clock, kPollInterval);
  }
  if (!status || *status == "cleanup_unconfirmed") {
    co_return Error::coded("process_cleanup_unconfirmed", "Process cleanup could not be confirmed");
  }
  if (!is_task_unit(unit)) co_return Error::coded("invalid_process_identity", "Invalid process identity");
  json::Object reply;
  reply["cancelling"] = true;
  reply["id"] = id;
  co_return json::Value(std::move(reply));
}

async::Task<std::optional<json::Value>> Processes::ended(std::string id) const {
  auto shared = shared_;
  for (;;) {
    // Listening before the look, so an end stored in between is not missed.
    auto listener = shared->left_running.listen();
    {
      auto guard = co_await shared->lock.hold();
      const Process* record = shared->find(id);
      if (record == nullptr) co_return std::nullopt;
      if (record->status != "running") co_return snapshot(id, *record, record->output.size());
    }
    co_await listener.wait();
  }
}

async::Task<Result<void>> Processes::stop_run(std::optional<std::string> run_id, bool keep_previews) const {
  auto shared = shared_;
  std::vector<std::string> ids = co_await to_stop(shared, run_id, keep_previews);
  bool failed = false;
  for (auto& id : ids) {
    auto stopped = co_await stop(std::move(id), run_id);
    failed = failed || !stopped;
  }
  if (failed) co_return Error::coded("process_stop_unconfirmed", kRunStopUnconfirmed);
  co_return ok();
}

}  // namespace kovra::tools_shell::processes
