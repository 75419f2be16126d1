// The store's open with the schema runner and the built-in skill sync plugged in.

#include "kovra/runtime/store/state_database.hpp"

#include "kovra/runtime/session/builtin_skill.hpp"

namespace kovra::runtime::store {

Result<Store> open_state_database(const std::filesystem::path& path, const crypto::SecretBuffer& key,
                                  OpenOptions options, migrations::Hooks hooks) {
  options.target_version = SCHEMA_VERSION;
  options.migrate = migrations::migrate(std::move(hooks));
  if (!options.reconcile_skills) options.reconcile_skills = engine::set_skill_enabled;
  return Store::open(path, key, std::move(options));
}

}  // namespace kovra::runtime::store
