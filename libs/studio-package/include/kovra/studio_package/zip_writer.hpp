#pragma once
// The ZIP writer of Studio packages, on zlib: entries streamed one at a time into an open file,
// with the sizes and checksum patched into the local header once the entry is done. The output
// depends on the names and bytes alone: a fixed DOS time, no extra fields, no data descriptors,
// no ZIP64, no comments, so packing the same folder twice gives the same bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::studio_package {

struct ZipEntryOptions {
  // The Unix file type and permission bits stored in the high half of the external attributes,
  // with "made on Unix" as the host system.
  std::uint32_t unix_mode = 0100644;
  bool deflate = true;  // raw deflate at level 6; otherwise stored
  // The general-purpose flags. Bit 0 marks an encrypted entry: set only to make hostile archives
  // in tests, as nothing here encrypts.
  std::uint16_t flags = 0;
};

class ZipWriter {
 public:
  // Writes a new archive from the start of the empty file `fd`; the caller keeps owning it.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry at a time: begin, any number of writes, end.
  Result<void> begin(std::string_view name, const ZipEntryOptions& options = {});
  Result<void> write(std::string_view bytes);
  Result<void> end();

  Result<void> add(std::string_view name, std::string_view bytes, const ZipEntryOptions& options = {});

  // Writes the central directory and the end record. Nothing may be added afterwards.
  Result<void> finish();

 private:
  struct Entry;
  struct Deflater;
  Result<void> emit(std::string_view bytes);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> deflater_;
  bool open_ = false;
};

}  // namespace kovra::studio_package
