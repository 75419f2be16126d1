// The listing cache of `list`.

#include "listing_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <mutex>

#include "kovra/tools_files/fd.hpp"
#include "kovra/tools_files/paths.hpp"
#include "kovra/tools_files/read_list.hpp"

namespace kovra::tools_files::listing {

namespace {

constexpr std::size_t kSlots = 4;
constexpr std::int64_t kSettledNanos = 2'000'000'000;

struct Stamp {
  dev_t device;
  ino_t inode;
  std::int64_t mtime;
  std::int64_t ctime;
  nlink_t links;
  off_t size;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Stamp stamp_of(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim), st.st_nlink, st.st_size};
}

struct Entry {
  Stamp stamp;
  std::shared_ptr<const std::vector<Row>> rows;
};

std::mutex guard;
std::list<Entry> entries;  // most recently used first

std::shared_ptr<const std::vector<Row>> cached(const Stamp& stamp) {
  std::lock_guard<std::mutex> lock(guard);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->stamp == stamp) {
      entries.splice(entries.begin(), entries, it);
      return entries.front().rows;
    }
  }
  return nullptr;
}

void remember(const Stamp& stamp, std::shared_ptr<const std::vector<Row>> rows) {
  std::lock_guard<std::mutex> lock(guard);
  std::erase_if(entries,
                [&](const Entry& e) { return e.stamp.device == stamp.device && e.stamp.inode == stamp.inode; });
  entries.push_front(Entry{stamp, std::move(rows)});
  if (entries.size() > kSlots) entries.pop_back();
}

}  // namespace

Result<std::shared_ptr<const std::vector<Row>>> sorted(int dir) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  KOVRA_TRY(struct stat before, status(dir));
  const Stamp stamp = stamp_of(before);
  if (auto hit = cached(stamp)) return hit;
  KOVRA_TRY(auto listed, read_directory(dir));
  auto rows = std::make_shared<std::vector<Row>>();
  rows->reserve(listed.size());
  for (auto& e : listed) {
    if (is_staging_name(e.name)) continue;  // another write's staging file, or a crash's leftover
    rows->push_back(Row{paths::lossy(e.name), e.type == EntryType::directory, e.type == EntryType::symlink});
  }
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.directory != b.directory) return !a.directory;
    return !a.symlink && b.symlink;
  });
  const bool settled = std::max(stamp.mtime, stamp.ctime) + kSettledNanos < nanos(now);
  if (settled && rows->size() >= kCachedFrom) {
    KOVRA_TRY(struct stat after, status(dir));
    if (stamp_of(after) == stamp) remember(stamp, rows);
  }
  return std::shared_ptr<const std::vector<Row>>(std::move(rows));
}

}  // namespace kovra::tools_files::listing
