#pragma once
// Which store backups a kept release records: the before-migration backups its installation took,
// each with the level its store stood at then, so that going back to the release can put the
// right data back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/studio_stores/backups.hpp"

namespace kovra::runtime::studios {

// The level entry of `backup` among `levels` (backup id, level), the first one whose id is the
// same bytes; none when the backup has no entry.
std::optional<Taken> taken_for_backup(std::span<const std::pair<std::string, std::uint32_t>> levels,
                                      const studio_stores::StoreBackup& backup);

}  // namespace kovra::runtime::studios
