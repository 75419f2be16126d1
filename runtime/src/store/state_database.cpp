// The store's open with the schema runner plugged in.

#include "kovra/runtime/store/state_database.hpp"

namespace kovra::runtime::store {

Result<Store> open_state_database(const std::filesystem::path& path, const crypto::SecretBuffer& key,
                                  OpenOptions options, migrations::Hooks hooks) {
  options.target_version = SCHEMA_VERSION;
  options.migrate = migrations::migrate(std::move(hooks));
  return Store::open(path, key, std::move(options));
}

}  // namespace kovra::runtime::store
