// The store's open with the schema runner and the built-in skill sync plugged in.

#include "kovra/runtime/program/state_database.hpp"

#include "kovra/runtime/session/builtin_skill.hpp"

namespace kovra::runtime::program {

Result<store::Store> open_state_database(const std::filesystem::path& path, const crypto::SecretBuffer& key,
                                         store::OpenOptions options, store::migrations::Hooks hooks) {
  options.target_version = store::SCHEMA_VERSION;
  options.migrate = store::migrations::migrate(std::move(hooks));
  if (!options.reconcile_skills) options.reconcile_skills = session::set_skill_enabled;
  return store::Store::open(path, key, std::move(options));
}

}  // namespace kovra::runtime::program
