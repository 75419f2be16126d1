// Unpacking a repository archive. The order of the checks matters: the entry count before
// anything is written; per entry the top folder, then what is skipped (before any validity check,
// so a hidden odd name never fails an archive), then links, the path rule and the declared size.
// The bytes actually read count as well: an archive can understate its sizes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>

#include "kovra/base/fd.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/repository.hpp"
#include "kovra/studio_contract/package_paths.hpp"

namespace kovra::github::repo {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

bool is_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

bool skipped(std::string_view rest, std::string_view name) {
  if (rest.empty() || name.ends_with('/') || name.ends_with('\\')) return true;
  for (;;) {
    if (rest.starts_with('.')) return true;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Copies one entry into `target`, counting every byte read against `read_total`.
Result<void> copy_entry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target,
                        std::uint64_t& read_total, std::uint64_t limit) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return Error::coded("zip", zip_strerror(archive));
  const int opened = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (opened < 0) return fd::os_error(errno);
  Fd file(opened);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), chunk.data(), chunk.size());
    if (n < 0) return Error::coded("zip", zip_file_strerror(entry.get()));
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    if (read_total > limit) return Error::coded(kTooLarge);
    KOVRA_TRY_VOID(fd::write_all(file.get(), std::string_view(chunk.data(), static_cast<std::size_t>(n))));
  }
  if (::close(file.release()) != 0) return fd::os_error(errno);
  return ok();
}

}  // namespace

Result<void> extract_zipball(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                             std::size_t entry_limit, std::uint64_t byte_limit) {
  const int opened = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) return fd::os_error(errno);
  int zip_error = 0;
  Archive archive(zip_fdopen(opened, ZIP_RDONLY, &zip_error));
  if (!archive) {
    ::close(opened);
    return Error::coded(kArchiveInvalid);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Error::coded(kArchiveInvalid);
  if (static_cast<std::uint64_t>(count) > entry_limit) return Error::coded(kTooLarge);

  std::optional<std::string> top;
  std::uint64_t declared_total = 0;
  std::uint64_t read_total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
      return Error::coded("zip", zip_strerror(archive.get()));
    }
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Error::coded("zip", zip_strerror(archive.get()));
    const std::string_view name(raw);
    if (!unicode::is_valid_utf8(name)) return Error::coded(kArchiveInvalid);

    const auto slash = name.find('/');
    const auto folder = name.substr(0, slash);
    const auto rest = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (!top) top = std::string(folder);
    if (folder != *top) return Error::coded(kArchiveInvalid);

    if (skipped(rest, name)) continue;
    if (is_link(archive.get(), index)) return Error::coded(kArchiveInvalid);
    if (!studio_contract::is_valid_relative_path(rest)) return Error::coded(kArchiveInvalid);
    declared_total += (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    if (declared_total > byte_limit) return Error::coded(kTooLarge);

    const auto target = destination / std::string(rest);
    if (!target.has_parent_path()) return Error::coded(kArchiveInvalid);
    std::error_code made;
    std::filesystem::create_directories(target.parent_path(), made);
    if (made) return fd::os_error(made.value());
    KOVRA_TRY_VOID(copy_entry(archive.get(), index, target, read_total, byte_limit));
  }
  return ok();
}

}  // namespace kovra::github::repo
