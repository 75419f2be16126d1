// Process records through the store's jobs.

#include "kovra/runtime/journal/process_store.hpp"

#include "kovra/agent_skills/run_materialization.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/store_failure_exit.hpp"
#include "kovra/runtime/store/process_records.hpp"

namespace kovra::runtime::journal {

// The folders are prepared inside a store job, and their paths are then turned into read-only
// resources in the same order.
async::Task<Result<std::vector<tools_common::process::ReadOnlyResource>>> ProcessStore::skill_resources(
    std::string run_id) {
  using Resources = std::vector<tools_common::process::ReadOnlyResource>;
  // The run id and database path are held by value, so the job does not depend on this function's
  // parameters when it runs.
  auto materialize = [run_id = std::move(run_id), database = jobs_->store->path()](
                         store::Store::Locked& store) -> Result<Resources> {
    // An empty path has an empty parent, so the folder below would become the relative
    // "skill-runtime" under the working directory. A path that is not valid UTF-8 is refused with
    // the same code.
    if (database.empty() || !unicode::is_valid_utf8(database.native())) {
      return Error::coded("skill_materialization_unavailable");
    }
    // The folder sits beside the database: /data/state.db gives /data/skill-runtime.
    KOVRA_TRY(auto folders, agent_skills::sqlite::materialize_active(store.connection(), run_id,
                                                                       database.parent_path() / "skill-runtime"));
    Resources out;
    // One folder that cannot become a resource fails the whole call, so the caller never gets a
    // partial list.
    for (const auto& folder : folders) {
      KOVRA_TRY(auto resource, tools_common::process::ReadOnlyResource::from_path(folder.native()));
      out.push_back(std::move(resource));
    }
    return out;
  };
  co_return co_await store::run_job(jobs_, store::JobKind::plain, std::move(materialize));
}

async::Task<Result<void>> ProcessStore::save(std::string run_id, std::string id, std::string unit, std::string status,
                                             json::Value payload) {
  auto upsert = [run_id = std::move(run_id), id = std::move(id), unit = std::move(unit), status = std::move(status),
                 payload = std::move(payload)](store::Store::Locked& store) {
    // The record id goes before the run id here, the reverse of this method's own parameters. Both
    // are strings, so the compiler would not notice a swap.
    return store::upsert_process_record(store, id, run_id, unit, status, payload);
  };
  auto saved = co_await store::run_job(jobs_, store::JobKind::transaction, std::move(upsert));
  // A record that cannot be kept would leave a command that outlives this process unknown to the
  // next start: the process ends here, saying why, before the table's own failure road would.
  if (!saved) logging::end_for_store_failure("process record", saved.error().message);
  co_return saved;
}

// The records come back as stored payloads in one JSON array, through a read job, unlike the
// transaction that `save` uses.
async::Task<Result<json::Array>> ProcessStore::active_records() {
  auto live = [](store::Store::Locked& store) { return store::live_process_payloads(store); };
  co_return co_await store::run_job(jobs_, store::JobKind::read, std::move(live));
}

}  // namespace kovra::runtime::journal
