// The migration list of a store's migrations folder.

#include "kovra/studio_contract/migrations.hpp"

#include <algorithm>
#include <string>

namespace kovra::studio_contract {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// NNNN_name.sql with 1 to 64 of [a-z0-9_] for the name; the version, or nothing.
std::optional<std::uint32_t> migration_version(std::string_view name) {
  constexpr std::string_view kSuffix = ".sql";
  // The bounds follow from the form: 4 digits, an underscore, 1 to 64 characters and .sql make 9
  // plus the name, so 10 to 73. Testing the size first also keeps name[4] in range.
  if (name.size() < 10 || name.size() > 73 || name[4] != '_' || !name.ends_with(kSuffix)) return std::nullopt;
  std::uint32_t version = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(name[i])) return std::nullopt;
    // Four digits give at most 9999, so the sum cannot overflow; 0012 gives 12.
    version = version * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  // Cuts out the part between the underscore and the suffix: 0001_init.sql has 13 characters, so 4
  // are taken from position 5, init.
  for (char c : name.substr(5, name.size() - 5 - kSuffix.size())) {
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '_')) return std::nullopt;
  }
  return version;
}

// `paths` in ascending byte order.
template <class Paths>
Result<std::vector<Migration>> read_sorted(const Paths& paths, std::string_view folder) {
  // The slash keeps the folder db from also matching dbx/0001_a.sql.
  const std::string prefix = std::string(folder) + "/";
  std::vector<Migration> out;
  for (const std::string& path : paths) {
    if (!path.starts_with(prefix)) continue;
    const auto version = migration_version(std::string_view(path).substr(prefix.size()));
    // Files outside the folder are skipped, but one badly named file inside fails the whole list.
    // A file in a subfolder fails too, since a slash is not allowed in the name.
    if (!version) return Error::coded(kMigrationInvalidCode, "Tên migration " + path + " phải có dạng 0001_ten.sql.");
    out.push_back({*version, path});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Versions must run 1, 2, 3 without a gap. A first version of 0 fails, and so does a duplicate,
  // where the error names the later path in byte order. A folder without files gives an empty
  // list.
  std::uint32_t expected = 1;
  for (const auto& m : out) {
    if (m.version != expected) {
      return Error::coded(kMigrationInvalidCode,
                          "Migration " + m.path + " không liền mạch: cần phiên bản " + std::to_string(expected) + ".");
    }
    ++expected;
  }
  return out;
}

// Lets read_sorted loop over a map's keys without copying them. It holds a reference, so the map
// must outlive it.
struct MapKeys {
  const std::map<std::string, std::string>& files;
  struct Iterator {
    std::map<std::string, std::string>::const_iterator at;
    const std::string& operator*() const { return at->first; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }
  };
  Iterator begin() const { return {files.begin()}; }
  Iterator end() const { return {files.end()}; }
};

}  // namespace

Result<std::vector<Migration>> read_migrations(const std::set<std::string>& files, std::string_view folder) {
  return read_sorted(files, folder);
}

Result<std::vector<Migration>> read_migrations(const std::map<std::string, std::string>& files,
                                               std::string_view folder) {
  return read_sorted(MapKeys{files}, folder);
}

}  // namespace kovra::studio_contract
