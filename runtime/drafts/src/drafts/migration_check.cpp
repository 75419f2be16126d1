// The three migration runs of a check and the copy of the installed stores they need.

#include "kovra/runtime/drafts/migration_check.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/drafts/check_core.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::runtime::drafts {

namespace fs = std::filesystem;

namespace {

// Tries a draft's migrations inside the check's temporary folder and writes what goes wrong into
// the validation report. check_migrations prepares empty stores, prepares the same stores again to
// see that nothing more changes, and, when installed data is given, prepares a copy of it. The
// runs share one CheckClock, so time spent by an earlier run is missing from the later ones. The
// order matters: the rerun needs the stores the first run left.
inline constexpr std::string_view kOnEmpty = "Trên kho trống: ";
inline constexpr std::string_view kRerunFailed = "Chạy lại migration lỗi: ";
inline constexpr std::string_view kRerunChanged = "Chạy lại migration vẫn thay đổi kho: ";
inline constexpr std::string_view kCopyFailed = "Chưa chép được dữ liệu đang có để thử: ";
inline constexpr std::string_view kOnExisting = "Trên bản sao dữ liệu đang có: ";

// The deadline of the check's migration runs, shared by the three.
class CheckClock {
 public:
  CheckClock() : time_(studios::migration_time()), deadline_(Clock::now() + time_.limit) {}

  // What remains is worked out at each call and stops at zero: with a limit of 10 s, a call after
  // 4 s gives 6000 ms, and a call after 12 s gives 0, not -2000.
  studio_stores::MigrationTime left() const {
    auto left = time_;
    left.left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()),
                         std::chrono::milliseconds(0));
    return left;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Must stay declared before deadline_, whose initializer reads time_.limit; members are
  // initialized in the order of their declaration.
  studio_stores::MigrationTime time_;
  Clock::time_point deadline_;
};

Result<studio_stores::StorePreparation> prepare(const MigrationCheckInputs& in, const CheckClock& clock,
                                                const fs::path& data, const fs::path& backups) {
  // All runs use the same install id, manifest and package files; only the data and backup folders
  // differ, so a different outcome comes from the data or the time left.
  return studios::prepare_stores(in.manifest, kCheckInstallId, in.package_folder, in.files, data, backups, in.road,
                                 clock.left());
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::coded("io", fd::error_text(dir.string(), ec));
  return {};
}

// One installed store into `existing`. The source entry is taken as it is, never followed: the
// installed core may have put a link in its data folder, and the check's core must not be handed a
// copy of whatever that link names. Anything but a regular file is passed over.
Result<void> copy_store(const fs::path& existing_data, const fs::path& existing, std::string_view key) {
  const fs::path source = studio_stores::store_path(existing_data, key);
  KOVRA_TRY(auto kind, studio_stores::entry_kind(source));
  if (kind != studio_stores::EntryKind::regular) return {};
  const fs::path target = studio_stores::store_path(existing, key);
  // The folder is made only once the source is known to be a regular file, so a store that is
  // passed over leaves nothing behind.
  KOVRA_TRY_VOID(make_dirs(target.parent_path()));
  KOVRA_TRY(auto from, studio_stores::open_store(source, studio_stores::StoreOpen::read_only));
  KOVRA_TRY(auto to, studio_stores::open_store(target, studio_stores::StoreOpen::read_write_create));
  return studio_stores::online_copy(from, to);
}

Result<void> copy_existing(const MigrationCheckInputs& in, const fs::path& existing) {
  for (const auto& store : in.manifest.stores) {
    if (store.kind != studio_contract::StudioStoreKind::sqlite) continue;
    // existing_data must be set here; check_migrations calls this road only when it is.
    KOVRA_TRY_VOID(copy_store(*in.existing_data, existing, store.key));
  }
  return {};
}

void check_rerun(ValidationReport& report, const MigrationCheckInputs& in, const CheckClock& clock,
                 const fs::path& data, const fs::path& backups) {
  auto again = prepare(in, clock, data, backups);
  if (!again) {
    report.problem(kDataStage, std::string(kRerunFailed) + finding_text(again.error()));
  } else if (!again->levels.empty()) {
    report.problem(kDataStage, std::string(kRerunChanged) + migrated_list_text(again->levels) + ".");
  }
}

void check_existing(ValidationReport& report, const MigrationCheckInputs& in, const CheckClock& clock) {
  const fs::path existing = in.temporary_folder / "existing";
  if (auto copied = copy_existing(in, existing); !copied) {
    // Only a warning: a failed copy says nothing about the draft's migrations, so the check goes
    // on without this run.
    report.warning(kDataStage, std::string(kCopyFailed) + finding_text(copied.error()));
    return;
  }
  auto migrated = prepare(in, clock, existing, in.temporary_folder / "existing-backups");
  if (!migrated) report.problem(kDataStage, std::string(kOnExisting) + finding_text(migrated.error()));
}

}  // namespace

std::string migrated_list_text(const std::vector<std::pair<std::string, std::uint32_t>>& migrated) {
  // Quotes and backslashes in a name are escaped: the pairs a"b with 3 and notes with 1 give
  // [("a\"b", 3), ("notes", 1)]. An empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < migrated.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(\"";
    for (char c : migrated[i].first) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\", " + std::to_string(migrated[i].second) + ")";
  }
  return out + "]";
}

std::optional<fs::path> check_migrations(ValidationReport& report, const MigrationCheckInputs& in) {
  report.stage(kDataStage);
  const fs::path data = in.temporary_folder / "data";
  const fs::path backups = in.temporary_folder / "backups";
  if (auto made = make_dirs(data); !made) {
    report.problem(kDataStage, made.error());
    return std::nullopt;
  }
  const CheckClock clock;
  // A failure on empty stores ends the check with no folder, as the rerun would have no finished
  // stores to start from.
  if (auto first = prepare(in, clock, data, backups); !first) {
    report.problem(kDataStage, std::string(kOnEmpty) + finding_text(first.error()));
    return std::nullopt;
  }
  check_rerun(report, in, clock, data, backups);
  if (in.existing_data) check_existing(report, in, clock);
  // The folder is returned even when the rerun or the run on the copy reported a problem, so a
  // caller has to read the report as well as this result.
  return data;
}

}  // namespace kovra::runtime::drafts
