// The hosts a journal keeps for its live runs, and the probe that gives a run its host.

#include "run_hosts.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::journal {

using tools_common::permissions::Host;

std::optional<Host> RunHosts::kept(std::string_view run_id) const {
  std::lock_guard held(lock_);
  const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.run_id == run_id; });
  if (found == kept_.end()) return std::nullopt;
  return found->host;
}

void RunHosts::keep(const agent_core::ports::RunRecord& run, const Host& host) {
  // A run that has ended is loaded again only to be read: its next load probes afresh.
  if (store::ending_status(run.status)) return;
  std::lock_guard held(lock_);
  const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.run_id == run.id; });
  if (known) return;
  if (kept_.size() == kMaxKeptHosts) kept_.erase(kept_.begin());
  kept_.push_back(Kept{run.id, host});
}

void RunHosts::keep(const std::optional<agent_core::ports::RunRecord>& run, const Host& host) {
  if (run) keep(*run, host);
}

void RunHosts::keep(const agent_core::ports::SpawnedAgent& spawned, const Host& host) { keep(spawned.run, host); }

void RunHosts::forget(std::string_view run_id) {
  std::lock_guard held(lock_);
  std::erase_if(kept_, [&](const Kept& k) { return k.run_id == run_id; });
}

Result<Host> JobHosts::of(std::string_view run_id) const {
  if (auto host = kept_->kept(run_id)) return std::move(*host);
  if (probed_) return *probed_;
  return Error::coded(kHostUnprobed, "The run's host has not been probed");
}

async::Task<Host> probe_host(std::shared_ptr<JournalDatabase> jobs, HostProbe probe) {
  auto pool = jobs->pool;
  if (!pool) pool = co_await boost::asio::this_coro::executor;
  if (!probe) co_return Host{};
  co_return co_await async::run_blocking(std::move(pool), std::move(probe));
}

}  // namespace kovra::runtime::journal
