#pragma once
// The machine a journal's runs describe their grants against, probed once per run. The engine
// loads a run as it starts, as it closes and when it parks it, and a child agent's run is loaded
// again by its driver: each probe opens the X display, so the host a run was first described
// against is kept while the run is live and its later loads reuse it. A job holding the store
// never probes; the probe runs on the jobs' pool before the job.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/journal/journal_job.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::journal {

// What a job answers when it needs the host of a run that has none kept and was given no probe.
inline constexpr std::string_view kHostUnprobed = "run_host_unprobed";
// Runs that end without the engine recording their end (a start refused before the engine ran)
// are never forgotten; past this many kept runs the oldest goes.
inline constexpr std::size_t kMaxKeptHosts = 256;

class RunHosts {
 public:
  explicit RunHosts(HostProbe probe) : probe_(std::move(probe)) {}

  const HostProbe& probe() const { return probe_; }

  std::optional<tools_common::permissions::Host> kept(std::string_view run_id) const;
  // Keeps `host` for a live run the job answered; a run that has a host already keeps it.
  void keep(const agent_core::ports::RunRecord& run, const tools_common::permissions::Host& host);
  void keep(const std::optional<agent_core::ports::RunRecord>& run, const tools_common::permissions::Host& host);
  void keep(const agent_core::ports::SpawnedAgent& spawned, const tools_common::permissions::Host& host);
  void keep(const agent_core::ports::RunOpening& opening, const tools_common::permissions::Host& host) {
    keep(opening.run, host);
  }
  void keep(const agent_core::ports::WatchedBegin& begun, const tools_common::permissions::Host& host) {
    if (begun.opening) keep(*begun.opening, host);
  }
  void forget(std::string_view run_id);

 private:
  struct Kept {
    std::string run_id;
    tools_common::permissions::Host host;
  };

  HostProbe probe_;
  mutable std::mutex lock_;
  std::vector<Kept> kept_;  // oldest first
};

// The hosts one job describes its runs against: the host kept for a run, else the job's probe.
class JobHosts {
 public:
  JobHosts(std::shared_ptr<const RunHosts> kept, std::optional<tools_common::permissions::Host> probed)
      : kept_(std::move(kept)), probed_(std::move(probed)) {}

  // Fails with `kHostUnprobed` when the run has no kept host and the job no probe.
  Result<tools_common::permissions::Host> of(std::string_view run_id) const;

 private:
  std::shared_ptr<const RunHosts> kept_;
  std::optional<tools_common::permissions::Host> probed_;
};

// A fresh probe of the machine on the jobs' pool (the caller's executor when they have none).
async::Task<tools_common::permissions::Host> probe_host(std::shared_ptr<JournalDatabase> jobs, HostProbe probe);

template <class F>
using HostedResult = std::invoke_result_t<F&, store::Store::Locked&, store::EventFeed&, const JobHosts&>;

// One job that loads or begins runs, `work(store, feed, hosts)`. A job that begins a run probes
// first (the new run has no host yet), as `probe_first` asks; any other job is first tried with
// the kept hosts alone and run again after a probe when one of its runs has none. The live runs
// it answers keep the probed host.
template <class F>
async::Task<HostedResult<F>> hosted_job(std::shared_ptr<JournalDatabase> jobs, std::shared_ptr<RunHosts> hosts,
                                        JobKind kind, bool probe_first, F work) {
  std::optional<tools_common::permissions::Host> probed;
  if (probe_first) {
    probed = co_await probe_host(jobs, hosts->probe());
  } else {
    // Closures are built as named values first: g++ 12 destroys a closure made inside an awaited
    // call twice.
    auto kept_only = [work, view = JobHosts(hosts, std::nullopt)](store::Store::Locked& store,
                                                                   store::EventFeed& feed) {
      return work(store, feed, view);
    };
    auto first = co_await run_job(jobs, kind, std::move(kept_only));
    if (first || first.error().code != kHostUnprobed) co_return first;
    probed = co_await probe_host(jobs, hosts->probe());
  }
  auto with_probe = [work = std::move(work), view = JobHosts(hosts, probed)](store::Store::Locked& store,
                                                                             store::EventFeed& feed) {
    return work(store, feed, view);
  };
  auto answer = co_await run_job(jobs, kind, std::move(with_probe));
  if (answer) hosts->keep(*answer, *probed);
  co_return answer;
}

}  // namespace kovra::runtime::journal
