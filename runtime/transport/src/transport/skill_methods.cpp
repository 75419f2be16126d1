// The host method `skills.system`: syncs the app's system skills under one hold of the store. The
// twelve `skill.*` methods are rows of their own, each served by the skill request service.

#include "kovra/runtime/host_contract/system_skills.hpp"
#include "kovra/runtime/skills/system_skills.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> skills_system(Context context) {
  auto read = host_contract::SystemSkills::from_value(context.params);
  if (!read) co_return read.error();
  auto sync = [skills = std::move(read->skills)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto reply, skills::sync_system_skills(store.connection(), skills));
    return json::Value(std::move(reply));
  };
  co_return co_await store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(sync));
}

}  // namespace kovra::runtime::transport::handlers
