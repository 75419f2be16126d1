// The store entries of a core's environment.

#include "kovra/runtime/studios/store_env.hpp"

#include <string>

#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::studios {
// Adds one entry per store to `out`, with its kind and its path under `stores/`. With a base of
// `/d/stores/`, a sqlite store `notes` gets `/d/stores/notes.sqlite`, other kinds no suffix; an
// entry already under that key is replaced.
void store_env_entries(const std::filesystem::path& data_dir, const std::vector<studio_contract::StudioStore>& stores,
                       json::Object& out) {
  const std::string base = displayed_text(data_dir.native()) + "/stores/";
  for (const auto& store : stores) {
    const bool sqlite = store.kind == studio_contract::StudioStoreKind::sqlite;
    json::Object entry;
    entry.emplace("kind", studio_contract::store_kind_name(store.kind));
    entry.emplace("path", base + store.key + (sqlite ? ".sqlite" : ""));
    out.insert_or_assign(store.key, std::move(entry));
  }
}

}  // namespace kovra::runtime::studios
