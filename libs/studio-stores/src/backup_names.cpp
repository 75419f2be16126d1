// Backup file names: the stamp, the kind and the six-digit id, and reading them back.

#include <array>
#include <chrono>

#include "kovra/base/rfc3339.hpp"
#include "kovra/studio_stores/backups.hpp"

namespace kovra::studio_stores {
namespace {

// backup_kind_text indexes this table with the enumerator's value, so the order here must follow
// BackupKind. The texts are part of file names on disk: changing one makes parse_backup_name
// reject the existing backups of that kind.
constexpr std::array<std::string_view, 4> kKindTexts{"before-migration", "daily", "manual", "before-restore"};
constexpr std::string_view kSuffix = ".sqlite";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kJournalSuffix = "-journal";
constexpr std::size_t kStampSize = 20;  // the 'Z' at 19, the first '-' right after

// Empty text passes, so callers must fix the length first, as created_at_of does.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Does no checking of its own: the text must already have passed all_digits and be short. The
// longest piece read here is the four-digit year, far from overflowing.
unsigned number(std::string_view digits) {
  unsigned out = 0;
  for (char c : digits) out = out * 10 + static_cast<unsigned>(c - '0');
  return out;
}

// "YYYYMMDDTHHMMSS.mmm" read as a time; none when it is not one.
std::optional<std::string> created_at_of(std::string_view stamp) {
  // The length test comes first and makes the fixed offsets below valid. "20250102T030405.678"
  // splits into "20250102", "030405" and "678".
  if (stamp.size() != 19 || stamp[8] != 'T' || stamp[15] != '.') return std::nullopt;
  const auto date = stamp.substr(0, 8);
  const auto time = stamp.substr(9, 6);
  const auto millis = stamp.substr(16, 3);
  if (!all_digits(date) || !all_digits(time) || !all_digits(millis)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year(static_cast<int>(number(date.substr(0, 4)))), month(number(date.substr(4, 2))),
                           std::chrono::day(number(date.substr(6, 2)))};
  // ok() turns away dates that do not exist, such as 20250230, before sys_days could carry them
  // over into the next month. Hour 24 and second 60 are refused too.
  if (!day.ok() || number(time.substr(0, 2)) > 23 || number(time.substr(2, 2)) > 59 ||
      number(time.substr(4, 2)) > 59) {
    return std::nullopt;
  }
  const auto at = sys_days(day) + hours(number(time.substr(0, 2))) + minutes(number(time.substr(2, 2))) +
                  seconds(number(time.substr(4, 2))) + milliseconds(number(millis));
  return time_text::utc_offset_text(at);
}

}  // namespace

std::string_view backup_kind_text(BackupKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

json::Value StoreBackup::to_json() const {
  // The kind goes out under the key "reason", and the path on disk is left out.
  return json::Object{{"store", store}, {"id", id}, {"reason", kind}, {"created_at", created_at}, {"size", size}};
}

std::optional<BackupName> parse_backup_name(std::string_view name) {
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const auto stem = name.substr(0, name.size() - kSuffix.size());
  // The stamp holds no dash, so the first one must sit right after its 20 characters. This test
  // also guarantees that the index of the 'Z' exists.
  const auto first_dash = stem.find('-');
  if (first_dash != kStampSize || stem[kStampSize - 1] != 'Z') return std::nullopt;
  const auto rest = stem.substr(kStampSize + 1);
  // Searched from the end because a kind may contain dashes itself: "before-restore-1a2b3c" splits
  // at position 14 into "before-restore" and "1a2b3c".
  const auto last_dash = rest.rfind('-');
  if (last_dash == std::string_view::npos) return std::nullopt;
  const auto kind = rest.substr(0, last_dash);
  const auto id = rest.substr(last_dash + 1);
  if (id.size() != 6) return std::nullopt;
  for (char c : id) {
    if (!is_hex(c)) return std::nullopt;
  }
  bool known = false;
  for (auto text : kKindTexts) known = known || text == kind;
  if (!known) return std::nullopt;
  auto created_at = created_at_of(stem.substr(0, kStampSize - 1));
  if (!created_at) return std::nullopt;
  return BackupName{std::string(kind), std::move(*created_at)};
}

// Strips the endings from the outside in, then puts ".sqlite" back and lets parse_backup_name
// judge the rest. "X.partial" and "X.partial-journal" are both tested as "X.sqlite", so a foreign
// file that merely ends in ".partial" is not taken for one of ours.
bool is_partial_backup_name(std::string_view name) {
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  if (!name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  return parse_backup_name(std::string(name) + std::string(kSuffix)).has_value();
}

// The form must stay at 20 characters ending in 'Z'; with another shape parse_backup_name would
// reject new backups, and they would be neither listed nor pruned.
std::string backup_stamp(std::chrono::system_clock::time_point time) {
  return time_text::utc_millis(time, time_text::StampForm::basic);
}

}  // namespace kovra::studio_stores
