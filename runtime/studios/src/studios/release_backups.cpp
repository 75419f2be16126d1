// Matching an installation's backups to their levels.

#include "kovra/runtime/studios/release_backups.hpp"

namespace kovra::runtime::studios {

// The first pair with the backup's id supplies the level. A backup not in the list gives nullopt,
// so the caller must expect it.
std::optional<Taken> taken_for_backup(std::span<const std::pair<std::string, std::uint32_t>> levels,
                                      const studio_stores::StoreBackup& backup) {
  for (const auto& [id, level] : levels) {
    if (id == backup.id) return Taken{backup.store, backup.id, level};
  }
  return std::nullopt;
}

}  // namespace kovra::runtime::studios
