#pragma once
// Where a Studio core finds its stores: one member per declared store, by key, handed to the core
// as the value of `KOVRA_STUDIO_STORES`.

#include <filesystem>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/studio_contract/stores.hpp"

namespace kovra::runtime::studios {

// Sets, in manifest order, `key` → {"kind", "path"} on `out`: a SQLite store at
// <data>/stores/<key>.sqlite, a folder store at <data>/stores/<key>. The data folder is written in
// its displayed form; a later store of the same key takes the earlier one's place.
void store_env_entries(const std::filesystem::path& data_dir, const std::vector<studio_contract::StudioStore>& stores,
                       json::Object& out);

}  // namespace kovra::runtime::studios
