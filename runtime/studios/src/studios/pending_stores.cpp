// The mark of stores changed ahead of their row, and putting them back at start-up.

#include "kovra/runtime/studios/pending_stores.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/runtime/studios/kept_data.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/studio_stores/backups.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// Lets a start after a crash undo store migrations whose row was never committed.
// mark_pending_stores writes the row's current digest and a time stamp into the install's folder
// before the stores change, and clear_pending_stores removes that mark when the installation ends.
// If the mark is still there, settle_pending_stores compares its digest with the one it is given:
// equal means the commit never happened, so the stores go back to their backups from the stamp on.
constexpr std::size_t kMarkLimit = 4096;

struct PendingMark {
  std::string digest;
  std::string since;  // a backup stamp: backups named at or after it were taken by the change
};

fs::path mark_path(const fs::path& install_dir) { return install_dir / std::string(kPendingStoresMarker); }

// None when there is no mark; a mark that does not read is an error, so it is never taken for
// "nothing pending".
Result<std::optional<PendingMark>> read_mark(const fs::path& install_dir) {
  const fs::path path = mark_path(install_dir);
  std::error_code ec;
  // The path itself is examined, so a link is an error, not a mark. A lookup that fails for a
  // reason other than absence has another type too and ends in the error below.
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return std::optional<PendingMark>{};
  if (type != fs::file_type::regular) return Error::coded("io", path.string() + ": not a file");
  std::ifstream in(path, std::ios::binary);
  // Reads at most kMarkLimit bytes, then cuts the buffer to what was read, so no zero bytes reach
  // the parser.
  std::string text(kMarkLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return Error::coded("io", path.string() + ": not a stores mark");
  const json::Value* digest = parsed->as_object().if_contains("digest");
  const json::Value* since = parsed->as_object().if_contains("since");
  if (digest == nullptr || !digest->is_string() || since == nullptr || !since->is_string()) {
    return Error::coded("io", path.string() + ": not a stores mark");
  }
  return std::optional<PendingMark>{PendingMark{std::string(digest->as_string()), std::string(since->as_string())}};
}

// Backup ids begin with their stamp, so comparing text compares times. With a `since` of "105",
// the ids "105-x" and "106-x" count and "104-x" does not; an equal stamp counts because a backup
// can follow the mark within the same tick. Backups of other kinds are passed over however new
// they are.
bool taken_by_the_change(const studio_stores::StoreBackup& backup, std::string_view since) {
  const auto before_migration = studio_stores::backup_kind_text(studio_stores::BackupKind::before_migration);
  const auto before_restore = studio_stores::backup_kind_text(studio_stores::BackupKind::before_restore);
  if (backup.kind != before_migration && backup.kind != before_restore) return false;
  return std::string_view(backup.id).substr(0, since.size()) >= since;
}

// The oldest backup of each store taken since the mark: listed newest first, so the last seen wins.
std::vector<studio_stores::StoreBackup> backups_to_put_back(const std::vector<studio_stores::StoreBackup>& listed,
                                                            std::string_view since) {
  std::map<std::string, studio_stores::StoreBackup> oldest;
  for (const auto& backup : listed) {
    // Take one store with backups 9, 7 and 5 and a mark at 6: 9 is stored, 7 replaces it and 5 is
    // too old. Backup 7 holds the store as it was before the first change; 9 may already hold a
    // migrated one.
    if (taken_by_the_change(backup, since)) oldest.insert_or_assign(backup.store, backup);
  }
  std::vector<studio_stores::StoreBackup> out;
  out.reserve(oldest.size());
  for (auto& [store, backup] : oldest) out.push_back(std::move(backup));
  return out;
}

}  // namespace

Result<bool> mark_pending_stores(const StudioService& service, std::string_view install_id, std::string_view digest) {
  KOVRA_TRY(const fs::path install_dir, join_component(service.root, install_id));
  KOVRA_TRY(const auto existing, read_mark(install_dir));
  // The first mark's earlier stamp has to stay. A new one would hide the backups taken since then,
  // and the put-back would stop at a half-changed state. A mark with another digest is replaced.
  if (existing && existing->digest == digest) return false;
  // Taken before any store changes, so that each backup the change makes is stamped at or after
  // it.
  const std::string since = studio_stores::backup_stamp(std::chrono::system_clock::now());
  const json::Value mark = json::Object{{"digest", std::string(digest)}, {"since", since}};
  KOVRA_TRY_VOID(write_private_file(mark_path(install_dir), json::to_string(mark)));
  return true;
}

// An absent mark is no error, and a failed removal is ignored: the mark that stays is judged again
// by its digest in settle_pending_stores.
void clear_pending_stores(const StudioService& service, std::string_view install_id) {
  auto install_dir = join_component(service.root, install_id);
  std::error_code ec;
  if (install_dir) fs::remove(mark_path(*install_dir), ec);
}

Result<void> settle_pending_stores(const StudioService& service, std::string_view install_id, std::string_view digest) {
  KOVRA_TRY(const fs::path install_dir, join_component(service.root, install_id));
  // A mark's write killed before its rename: the change had not begun.
  std::error_code ec;
  fs::remove(fs::path(mark_path(install_dir)) += kPartialFileSuffix, ec);
  KOVRA_TRY(const auto mark, read_mark(install_dir));
  if (!mark) return ok();
  // With different digests the row has moved on to the new package, so the migrated stores are the
  // right ones and only the mark goes.
  if (mark->digest == digest) {
    KOVRA_TRY(const fs::path data, data_dir(service, install_id));
    KOVRA_TRY(const fs::path backups, backups_dir(service, install_id));
    // An error here returns with the mark still in place, so a later call can try again.
    KOVRA_TRY(const auto listed, studio_stores::list_backups(backups));
    put_back_stores(data, backups_to_put_back(listed, mark->since));
  }
  clear_pending_stores(service, install_id);
  return ok();
}

}  // namespace kovra::runtime::studios
