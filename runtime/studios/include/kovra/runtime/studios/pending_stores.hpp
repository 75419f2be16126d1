#pragma once
// Stores changed ahead of their install's row. An upgrade migrates an install's stores, and a
// version restore puts older backups over them, before the commit makes the row name the new
// version; a crash between the two would leave the row naming one version and the stores at
// another's level. So the change is marked first in the install's folder with the digest the row
// names and the moment it began. While the row still names that digest, the oldest backup of each
// store taken since then by those steps (before a migration, before a restore) holds what the
// row's version expects, and the start-up pass copies it back. A store those steps created has no
// such backup and stays; the row's version does not declare it.

#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kPendingStoresMarker = ".stores-pending";

// Marks the install's stores as about to change while its row names `digest`. A mark already
// there for the same digest is older and names the backups that version needs (an install made
// inside a version restore): it stays, and the answer is false; the caller then leaves clearing it
// to whoever wrote it.
Result<bool> mark_pending_stores(const StudioService& service, std::string_view install_id, std::string_view digest);

// The row names what the stores hold again, or the stores were put back.
void clear_pending_stores(const StudioService& service, std::string_view install_id);

// At start-up, before anything opens the stores: for a mark of `digest` (the row's), each store
// gets its backup back and the mark goes; a mark of another digest means the commit happened and
// only the mark goes. No mark is success. A partial mark a killed write left goes too.
Result<void> settle_pending_stores(const StudioService& service, std::string_view install_id, std::string_view digest);

}  // namespace kovra::runtime::studios
