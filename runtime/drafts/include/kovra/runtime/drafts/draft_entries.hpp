#pragma once
// The desktop's view of Studio drafts: one draft described from its project record and the
// manifest in its folder, and the list of drafts (newest first; drafts of archived or unreadable
// projects left out). Both run inside a store job; the listing reads every draft's studio.json
// under that one hold.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::drafts {

// {project_id, studio_id, name, root, version, readable, installed}. A studio.json that cannot be
// read or is refused by the manifest reader is no error: `readable` false, `version` null and the
// project's name.
Result<json::Value> draft_entry(sqlite::Database& db, const json::Value& project, std::string_view studio_id);

// The entries of every recorded draft in row order.
Result<json::Array> list_drafts(store::Store::Locked& store);

}  // namespace kovra::runtime::drafts
