// Taking, listing and pruning the backup files of an install's stores.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kovra/base/fd.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;
namespace {

// A file name as text, sequences that are not UTF-8 as U+FFFD.
std::string displayed(std::string_view raw) {
  // The reservation is a starting size, not a limit: a broken sequence can turn into the three
  // bytes of U+FFFD, so the result may outgrow the input. unicode::next moves i forward itself,
  // which is why the loop has no step.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) unicode::append(out, unicode::next(raw, i));
  return out;
}

// The store's own backups folder, private to the account.
Result<fs::path> store_backups_folder(const fs::path& backups_folder, std::string_view store_key) {
  KOVRA_TRY(auto folder, studio_package::join_package_path(backups_folder, store_key));
  std::error_code ec;
  // A folder that is already there is no error here, so the first and later backups of a store
  // take the same path.
  fs::create_directories(folder, ec);
  if (ec) return Error::coded("io", fd::error_text(folder.string(), ec));
  // The mode is set on each call and not just at creation, so a folder that was made or left with
  // wider access is narrowed before a copy is written into it.
  if (::chmod(folder.c_str(), 0700) != 0) return Error::coded("io", fd::error_text(folder.string(), errno));
  return folder;
}

// Builds a name that parse_backup_name can read back, such as
// "20250102T030405.678Z-daily-1a2b3c.sqlite". The stamp comes first because list_backups sorts by
// name, and the random digits keep apart two backups of one kind taken in the same millisecond.
Result<std::string> new_backup_name(BackupKind kind) {
  KOVRA_TRY(auto id, uuid::try_v4());
  // The first six digits of the simple form are the first six of the hyphenated one.
  return backup_stamp(std::chrono::system_clock::now()) + "-" + std::string(backup_kind_text(kind)) + "-" +
         id.substr(0, 6) + ".sqlite";
}

// The journal is settled before the store is opened, since a read-only connection cannot roll one
// back itself. The close of the copy is part of the result: an error there counts as a failed
// backup, so write_then_rename does not give the file its final name.
Result<void> write_backup(const fs::path& store_file, const fs::path& partial) {
  KOVRA_TRY_VOID(settle_journal(store_file));
  KOVRA_TRY(auto from, open_store(store_file, StoreOpen::read_only));
  KOVRA_TRY(auto to, open_store(partial, StoreOpen::read_write_create, kBackupBusyMs));
  KOVRA_TRY_VOID(online_copy(from, to));
  return to.close();
}

// The partial file and its journal; a backup that failed leaves neither behind.
void remove_partial(const fs::path& partial) {
  // Removal errors are dropped so that the caller still reports the failure that led here. A file
  // that was not created yet is no error either.
  std::error_code ignored;
  fs::remove(partial, ignored);
  fs::remove(fs::path(partial.string() + "-journal"), ignored);
}

// Writes the partial file and moves it to its final name; a failure on the way removes it.
Result<void> write_then_rename(const fs::path& store_file, const fs::path& partial, const fs::path& final_path) {
  Result<void> written = write_backup(store_file, partial);
  // Both names lie in the same folder, so the rename is a single step. A name ending in ".sqlite"
  // therefore appears only once the copy is complete and closed, and list_backups does not show
  // one half written.
  if (written && ::rename(partial.c_str(), final_path.c_str()) != 0) {
    written = Error::coded("io", fd::error_text(final_path.string(), errno));
  }
  if (!written) remove_partial(partial);
  return written;
}

// Relies on list_backups returning the newest first: the first kBackupsKept matches stay and those
// after them go. Each store and kind has its own count, so many manual backups do not push out the
// daily ones. If the limit were 3, the fourth match would be the first removed. Failures are
// ignored, as the new backup is already in place.
void prune(const fs::path& backups_folder, std::string_view store_key, std::string_view kind) {
  auto listed = list_backups(backups_folder);
  if (!listed) return;
  std::size_t seen = 0;
  for (const auto& backup : *listed) {
    if (backup.store != store_key || backup.kind != kind) continue;
    if (++seen <= kBackupsKept) continue;
    std::error_code ignored;
    fs::remove(backup.path, ignored);
  }
}

// The backups of one store subfolder; an unreadable folder or entry is passed over, an entry whose
// metadata cannot be read fails the listing.
Result<void> list_store(const fs::directory_entry& folder, std::vector<StoreBackup>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder.path(), ec);
  // A plain file lying in the backups folder also ends up here, because it cannot be iterated, and
  // adds nothing to the list.
  if (ec) return {};
  const std::string store = displayed(folder.path().filename().string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = displayed(it->path().filename().string());
    auto parsed = parse_backup_name(name);
    if (!parsed) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a valid backup name fails the
    // regular-file test below and is left out, whatever it points to.
    if (::lstat(it->path().c_str(), &st) != 0) return Error::coded("io", fd::error_text(it->path().string(), errno));
    if (!S_ISREG(st.st_mode)) continue;
    // The id is the whole file name in its displayed form, while the path keeps the raw bytes for
    // later file operations.
    out.push_back(StoreBackup{store, name, std::move(parsed->kind), std::move(parsed->created_at), it->path(),
                              static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

// The newest modification time among the store's backups of any kind.
std::optional<fs::file_time_type::duration> newest_mtime_age(const std::vector<StoreBackup>& backups,
                                                             std::string_view store_key,
                                                             std::chrono::system_clock::time_point now,
                                                             bool& in_future) {
  // The result is the age of that newest backup, not its time, and is empty when the store has
  // none that can be read. in_future is written only when an age is returned, so the caller must
  // set it beforehand.
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto& backup : backups) {
    if (backup.store != store_key) continue;
    struct stat st {};
    if (::lstat(backup.path.c_str(), &st) != 0) continue;
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!newest || at > *newest) newest = at;
  }
  if (!newest) return std::nullopt;
  in_future = *newest > now;
  return now - *newest;
}

}  // namespace

Result<std::optional<StoreBackup>> create_backup(const fs::path& store_file, const fs::path& backups_folder,
                                                 std::string_view store_key, BackupKind kind) {
  auto entry = entry_kind(store_file);
  // No store file means nothing to back up, which is an empty success and not an error. It also
  // means no folder is created for such a store.
  if (!entry || *entry == EntryKind::absent) return std::optional<StoreBackup>{};
  // A link goes on to the open, which refuses it: a planted link is a failure, not "no store".
  KOVRA_TRY(auto folder, store_backups_folder(backups_folder, store_key));
  KOVRA_TRY(auto name, new_backup_name(kind));
  const fs::path final_path = folder / name;
  // Only the last extension is replaced, so the dot inside the stamp is untouched:
  // "20250102T030405.678Z-daily-1a2b3c.sqlite" becomes the same name ending in ".partial", the
  // form is_partial_backup_name recognises.
  const fs::path partial = fs::path(final_path).replace_extension(".partial");
  KOVRA_TRY_VOID(write_then_rename(store_file, partial, final_path));
  // Pruning waits until the new file has its final name, so a backup that fails does not cost an
  // older one.
  prune(backups_folder, store_key, backup_kind_text(kind));
  // Listing again fills in the size and creation time from the file as it now stands on disk. The
  // result is empty if the new name is not in that listing.
  KOVRA_TRY(auto listed, list_backups(backups_folder));
  for (auto& backup : listed) {
    if (backup.store == store_key && backup.id == name) return std::optional<StoreBackup>{std::move(backup)};
  }
  return std::optional<StoreBackup>{};
}

// Goes by names alone and cannot tell an abandoned partial file from one still being written, so
// it must not run while a backup is under way.
void remove_partial_backups(const fs::path& backups_folder) {
  std::error_code ec;
  for (fs::directory_iterator store(backups_folder, ec); !ec && store != fs::directory_iterator();
       store.increment(ec)) {
    std::error_code inner;
    // symlink_status does not follow links, so a linked folder is passed over and nothing is
    // deleted outside the backups folder through it.
    if (store->symlink_status(inner).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator it(store->path(), inner); !inner && it != fs::directory_iterator();
         it.increment(inner)) {
      if (!is_partial_backup_name(it->path().filename().string())) continue;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

Result<std::vector<StoreBackup>> list_backups(const fs::path& backups_folder) {
  std::vector<StoreBackup> out;
  std::error_code ec;
  fs::directory_iterator it(backups_folder, ec);
  // A backups folder that does not exist yet gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    KOVRA_TRY_VOID(list_store(*it, out));
  }
  // The stamp at the start of each id has a fixed width with the largest unit first, so descending
  // text order is newest first, with the stores mixed together. prune depends on this order.
  std::sort(out.begin(), out.end(), [](const StoreBackup& a, const StoreBackup& b) { return a.id > b.id; });
  return out;
}

// The id is compared with names found on disk and is not made into a path, so text such as "../x"
// simply matches nothing.
Result<StoreBackup> find_backup(const fs::path& backups_folder, std::string_view id) {
  KOVRA_TRY(auto listed, list_backups(backups_folder));
  for (auto& backup : listed) {
    if (backup.id == id) return std::move(backup);
  }
  return Error::coded(kBackupNotFound);
}

Result<void> daily_backups(std::span<const studio_contract::StudioStore> stores, const fs::path& data_folder,
                           const fs::path& backups_folder, std::chrono::system_clock::time_point now) {
  for (const auto& store : stores) {
    if (store.kind != studio_contract::StudioStoreKind::sqlite) continue;
    // Read afresh for each store, since the create_backup call of an earlier round adds and prunes
    // files.
    KOVRA_TRY(auto listed, list_backups(backups_folder));
    bool in_future = false;
    const auto age = newest_mtime_age(listed, store.key, now, in_future);
    // A backup of whatever kind counts, so a manual one taken 23 hours ago (82800 s) puts the
    // daily one off, while an age of exactly 86400 s lets it run. A store without backups has no
    // age and gets one at once.
    if (age && (in_future || *age < std::chrono::seconds(86400))) continue;
    // A missing store file comes back as an empty success and the loop goes on; a real failure
    // ends the pass, and the stores after it get no backup in this call.
    KOVRA_TRY_VOID(create_backup(store_path(data_folder, store.key), backups_folder, store.key, BackupKind::daily));
  }
  return {};
}

}  // namespace kovra::studio_stores
