// Reading a package: the file, the ZIP directory and every entry's name are checked first, then
// the record against the names, the manifest and its rules; only then is anything written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "kovra/base/fd.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/studio_contract/icons.hpp"
#include "kovra/studio_contract/package_paths.hpp"
#include "kovra/studio_package/manifest_rules.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_package/reading.hpp"
#include "zip_archive.hpp"

namespace kovra::studio_package {
namespace {

// Entry name → its index in the archive, in byte order of the names.
using NameSet = std::map<std::string, std::uint64_t>;

// These apply to the mode stored in the archive. 0120777 masked with 0170000 gives 0120000, a
// symbolic link; 0100644 gives 0100000, an ordinary file.
constexpr mode_t kFileType = 0170000;
constexpr mode_t kLinkType = 0120000;

// The shift rounds down to whole units of 1024 × 1024 bytes.
std::string mb(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

// Steps 1 to 3 on the path, and again on what was opened, so a file swapped in between is judged
// too. Opening without blocking keeps a pipe put in its place from stalling the reader.
Result<void> check_package_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return refused("Gói Studio phải là một file .qxstudio.");
  if (static_cast<std::uint64_t>(st.st_size) > kPackageLimit) {
    return refused("Gói Studio vượt quá " + mb(kPackageLimit) + " MB.");
  }
  return ok();
}

Result<Fd> open_package(const std::filesystem::path& package) {
  struct stat st {};
  // `lstat` reports a link as a link, so a linked package fails the regular-file test. O_NOFOLLOW
  // below refuses a link put there after this check.
  if (::lstat(package.c_str(), &st) != 0) return refused("Không đọc được file gói Studio.", fd::os_error(errno));
  KOVRA_TRY_VOID(check_package_file(st));
  Fd file(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  KOVRA_TRY(const auto opened, fd::status(file.get()));
  KOVRA_TRY_VOID(check_package_file(opened));
  return file;
}

// One entry of the directory, step 6: a file entry's name goes into `names`.
Result<void> check_entry(const ZipArchive& archive, std::uint64_t index, NameSet& names) {
  KOVRA_TRY(const ZipEntryInfo info, archive.entry(index));
  const std::string& name = info.raw_name;
  // Checked before the other name rules, because their refusals put the raw name into a sentence.
  if (!unicode::scan_utf8(name).valid) {
    return refused("Tên file trong gói không phải UTF-8.", Error::coded("utf8", unicode::utf8_fault(name)));
  }
  if (info.encrypted) return refused("Gói Studio không được mã hoá bằng mật khẩu.");
  // Folder entries are checked but not recorded; extract makes the folders it needs from the file
  // names. An empty folder in the archive is therefore not created.
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    // Only trailing slashes are cut: "core/" has its last other character at 3 and gives "core",
    // and "///" gives an empty path. A trailing backslash stays and is judged as part of the path.
    const auto kept = name.find_last_not_of('/');
    const std::string_view folder = std::string_view(name).substr(0, kept == std::string::npos ? 0 : kept + 1);
    if (studio_contract::is_valid_relative_path(folder)) return ok();
    return refused("Đường dẫn không hợp lệ trong gói: " + name);
  }
  // An entry without a Unix mode cannot be recognised as a link here and goes on to the path
  // check.
  if (info.unix_mode && (*info.unix_mode & kFileType) == kLinkType) {
    return refused("Gói Studio không được chứa liên kết tượng trưng: " + name);
  }
  if (!studio_contract::is_valid_relative_path(name)) return refused("Đường dẫn không hợp lệ trong gói: " + name);
  // Two entries with one name would leave it unclear which bytes the digest covers, so the second
  // is refused.
  if (!names.emplace(name, index).second) return refused("File bị lặp trong gói: " + name);
  return ok();
}

Result<NameSet> check_directory(const ZipArchive& archive) {
  // Folder entries count towards this limit, and it is tested before any entry is read.
  if (archive.size() > kMaxEntries) return refused("Gói Studio có quá nhiều mục.");
  NameSet names;
  for (std::uint64_t index = 0; index < archive.size(); ++index) KOVRA_TRY_VOID(check_entry(archive, index, names));
  // Once this passes, `names.at` in read_named cannot throw for these two names.
  for (const char* required : {kManifestName, kIntegrityName}) {
    if (names.find(required) == names.end()) {
      return refused(std::string("Gói thiếu ") + required + " ở thư mục gốc.");
    }
  }
  return names;
}

Result<std::string> read_named(const ZipArchive& archive, const NameSet& names, const char* name, std::size_t limit) {
  KOVRA_TRY(auto entry, archive.open_entry(names.at(name)));
  return read_entry_limited(entry, limit, name);
}

// Step 9: the archive's files and the record's list are the same set.
Result<void> compare_names(const NameSet& names, const std::map<std::string, std::string>& listed) {
  // The record cannot hold its own digest, so its name is exempt here, and the loop below refuses
  // a record that lists it. The second loop also ensures that extract finds each listed name in
  // `names`.
  for (const auto& [name, index] : names) {
    if (name != kIntegrityName && listed.find(name) == listed.end()) {
      return refused("File " + name + " có trong gói nhưng không có trong " + kIntegrityName + ".");
    }
  }
  for (const auto& [name, digest] : listed) {
    if (name == kIntegrityName || names.find(name) == names.end()) {
      return refused("File " + name + " có trong " + kIntegrityName + " nhưng không có trong gói.");
    }
  }
  return ok();
}

// O_EXCL makes an existing file an error instead of overwriting it. On a file system that ignores
// case, "A.txt" and "a.txt" are distinct in `names`, but the second create fails here.
Result<Fd> create_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fd::os_error(errno);
  return file;
}

// State shared by the extract calls of one unpacking. The first four members are references, so
// the archive, names, destination and manifest must outlive it; `total` and `icon` carry over from
// file to file, and `buffer` is reused.
struct Extraction {
  const ZipArchive& archive;
  const NameSet& names;
  const std::filesystem::path& destination;
  const std::optional<std::string>& icon_name;
  std::uint64_t total = 0;
  std::optional<std::string> icon;
  std::string buffer;
};

// Step 13 for one file: streamed through one buffer, counted, hashed and written as it comes.
Result<void> extract(Extraction& run, const std::string& name, const std::string& expected) {
  // compare_names must have passed before this, otherwise `at` could throw.
  KOVRA_TRY(auto entry, run.archive.open_entry(run.names.at(name)));
  KOVRA_TRY(const auto target, join_package_path(run.destination, name));
  KOVRA_TRY_VOID(make_folders(target.parent_path(), 0700));
  KOVRA_TRY(Fd file, create_file(target));
  const bool is_icon = run.icon_name && *run.icon_name == name;
  std::string icon;
  Sha256 hash;
  std::uint64_t count = 0;
  while (true) {
    KOVRA_TRY(const std::size_t n, entry.read(run.buffer.data(), run.buffer.size()));
    if (n == 0) break;
    const std::string_view chunk(run.buffer.data(), n);
    count += n;
    // The count is of bytes actually unpacked, not of a size the archive declares, and it is
    // tested before the write, so the chunk that crosses the limit never reaches the disk. The
    // total below works the same way across all files.
    if (count > kFileLimit) return refused("File " + name + " vượt quá " + mb(kFileLimit) + " MB.");
    run.total += n;
    if (run.total > kTotalLimit) {
      return refused("Gói Studio sau khi giải nén vượt quá " + mb(kTotalLimit) + " MB.");
    }
    hash.update(chunk);
    KOVRA_TRY_VOID(fd::write_all(file.get(), chunk));
    if (is_icon) {
      // Tested before appending, so the copy of the icon kept in memory never exceeds its limit.
      if (icon.size() + n > kIconLimit) {
        return refused("Biểu tượng vượt quá " + std::to_string(kIconLimit / 1024) + " KB.");
      }
      icon.append(chunk);
    }
  }
  KOVRA_TRY_VOID(sync_file(file.get()));
  // The digest is known only after the last chunk, so the file is already on disk when it is
  // compared; a mismatch fails the whole unpacking.
  if (hash.finish_hex() != expected) {
    return refused("File " + name + " không khớp mã băm trong " + kIntegrityName +
                   "; gói đã bị thay đổi hoặc hỏng.");
  }
  if (is_icon) {
    KOVRA_TRY(run.icon, studio_contract::icon_data_url(name, icon));
  }
  return close_written(std::move(file));
}

Result<void> write_record(const std::filesystem::path& destination, std::string_view bytes) {
  // The record is written with the exact bytes read from the archive, not serialized again, so the
  // file on disk has the digest that unpack_package returns.
  KOVRA_TRY(Fd file, create_file(destination / kIntegrityName));
  KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
  KOVRA_TRY_VOID(sync_file(file.get()));
  return close_written(std::move(file));
}

// The destination itself must be made here: a dangling link in its place is not followed.
Result<void> create_destination(const std::filesystem::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) return refused("Thư mục cài đặt đã tồn tại.");
  KOVRA_TRY_VOID(make_folders(destination.parent_path(), 0700));
  // Plain `mkdir` for the last folder, since make_folders accepts one that already exists and here
  // that must be a failure.
  if (::mkdir(destination.c_str(), 0700) != 0) return fd::os_error(errno);
  return ok();
}

}  // namespace

Result<std::string> read_entry_limited(ZipEntryReader& entry, std::size_t limit, std::string_view name) {
  std::string out;
  std::string buffer(kChunk, '\0');
  while (true) {
    KOVRA_TRY(const std::size_t n, entry.read(buffer.data(), buffer.size()));
    if (n == 0) return out;
    // A content of exactly `limit` bytes passes. The test comes before the append, so `out` never
    // grows beyond the limit whatever the entry unpacks to.
    if (out.size() + n > limit) return refused(std::string(name) + " vượt quá giới hạn kích thước.");
    out.append(buffer.data(), n);
  }
}

Result<UnpackedPackage> unpack_package(const std::filesystem::path& package,
                                       const std::filesystem::path& destination) {
  // `file` has to stay open for the whole function: the archive is given only its descriptor
  // number, and entries are read until the last extract.
  KOVRA_TRY(const Fd file, open_package(package));
  auto opened = ZipArchive::open(file.get());
  if (!opened) return refused("File không phải gói Studio hợp lệ (ZIP).", opened.error());
  const ZipArchive archive = std::move(opened).value();
  KOVRA_TRY(const NameSet names, check_directory(archive));
  KOVRA_TRY(const std::string integrity, read_named(archive, names, kIntegrityName, kIntegrityLimit));
  KOVRA_TRY(const auto record, parse_integrity(integrity));
  KOVRA_TRY_VOID(compare_names(names, record.files));
  KOVRA_TRY(const std::string manifest_text, read_named(archive, names, kManifestName, kManifestLimit));
  KOVRA_TRY(auto manifest, parse_manifest(manifest_text));
  // The rules see the record's list, which compare_names has just matched with the archive, so a
  // file they find listed is also in the package.
  KOVRA_TRY_VOID(validate_manifest(manifest, record.files));
  KOVRA_TRY_VOID(create_destination(destination));
  Extraction run{archive, names, destination, manifest.icon, 0, std::nullopt, std::string(kChunk, '\0')};
  // The loop follows the record, which does not list itself, so write_record adds it afterwards.
  // Being last, it is written only when every listed file has been extracted and has matched its
  // digest.
  for (const auto& [name, digest] : record.files) KOVRA_TRY_VOID(extract(run, name, digest));
  KOVRA_TRY_VOID(write_record(destination, integrity));
  // The digest is taken over the record's text, as in pack_folder, so packing and unpacking one
  // package report the same value.
  return UnpackedPackage{std::move(manifest), sha256_hex(integrity), std::move(run.icon)};
}

}  // namespace kovra::studio_package
