#pragma once
// A ZIP archive opened for reading through libzip: the entries' raw stored names, encryption,
// stored Unix file types, and their decompressed bytes with the checksum checked at the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/result.hpp"

namespace kovra::studio_package {

struct ZipEntryInfo {
  std::string raw_name;  // the stored bytes, never converted from CP437
  bool encrypted = false;
  // The stored Unix mode, only for entries made on Unix.
  std::optional<std::uint32_t> unix_mode;
};

// One entry being read.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();
  // Up to `size` decompressed bytes; 0 at the end, after the checksum was found right.
  Result<std::size_t> read(char* data, std::size_t size);

 private:
  friend class ZipArchive;
  struct File;
  explicit ZipEntryReader(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
};

class ZipArchive {
 public:
  // Reads the directory of the archive in `fd`; the descriptor stays the caller's.
  static Result<ZipArchive> open(int fd);
  ZipArchive(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::uint64_t size() const;
  Result<ZipEntryInfo> entry(std::uint64_t index) const;
  Result<ZipEntryReader> open_entry(std::uint64_t index) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace kovra::studio_package
