// The libzip side of package reading.

#include "zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <utility>

#include "kovra/base/fd.hpp"

namespace kovra::studio_package {
namespace {

// Reads ZIP archives through libzip behind two move-only types that each own one libzip handle. An
// archive is opened from a descriptor, its entries are inspected by index from 0 up to its size,
// and an opened entry yields a reader that is drained in chunks. The reader keeps no hold on its
// archive, so the archive must stay alive while its entries are read. Failures libzip reports
// while opening, inspecting or reading become "zip" errors with libzip's own text.
constexpr std::uint32_t kFileTypeShift = 16;

}  // namespace

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    // Read only: nothing to write back.
    if (archive != nullptr) zip_discard(archive);
  }
};

struct ZipEntryReader::File {
  zip_file_t* file = nullptr;
  ~File() {
    if (file != nullptr) zip_fclose(file);
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<File> file) : file_(std::move(file)) {}
// Defaulted here, where File is complete: unique_ptr must see the whole type to delete it.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::read(char* data, std::size_t size) {
  // The checksum is compared only once the end is reached, so a caller must read until 0 before
  // relying on the bytes.
  const zip_int64_t n = zip_fread(file_->file, data, size);
  if (n < 0) return Error::coded("zip", zip_file_strerror(file_->file));
  return static_cast<std::size_t>(n);
}

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(int fd) {
  // libzip owns the descriptor it is given and closes it with the archive.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fd::os_error(errno);
  int code = ZIP_ER_OK;
  zip_t* archive = zip_fdopen(own, ZIP_RDONLY, &code);
  // On failure zip_fdopen leaves the duplicate with the caller, so it is closed here.
  if (archive == nullptr) {
    ::close(own);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error::coded("zip", message);
  }
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;
  return ZipArchive(std::move(handle));
}

std::uint64_t ZipArchive::size() const {
  const zip_int64_t n = zip_get_num_entries(handle_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle_->archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return Error::coded("zip", zip_strerror(handle_->archive));
  }
  ZipEntryInfo info;
  // libzip sets a bit in valid for each field it filled in. The name belongs to the archive and is
  // copied.
  if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) info.raw_name = stat.name;
  info.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(handle_->archive, index, 0, &system, &attributes) != 0) {
    return Error::coded("zip", zip_strerror(handle_->archive));
  }
  // The upper 16 bits hold the mode: 0x81A40000 gives 0x81A4, octal 100644, a regular file. Other
  // systems leave unix_mode empty.
  if (system == ZIP_OPSYS_UNIX) info.unix_mode = attributes >> kFileTypeShift;
  return info;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) return Error::coded("zip", zip_strerror(handle_->archive));
  auto owned = std::make_unique<ZipEntryReader::File>();
  owned->file = file;
  return ZipEntryReader(std::move(owned));
}

}  // namespace kovra::studio_package
