// The ZIP writer: local headers, raw deflate, the central directory.

#include "kovra/studio_package/zip_writer.hpp"

#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "kovra/base/fd.hpp"

namespace kovra::studio_package {
namespace {

// Writes a ZIP archive to a descriptor in one pass, going back only to fill in an entry's checksum
// and sizes. An entry is begun, written in any number of pieces and ended; one finish at the close
// writes the directory from the entries remembered along the way. offset_ counts the emitted bytes
// and supplies the positions stored in the directory, so nothing else may write to the descriptor
// in between. One deflate stream is reused, hence entries cannot overlap. No ZIP64 records are
// written: what outgrows a 16 or 32 bit field fails with "zip_limit".
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;                 // 2.0: deflate
// The high byte 3 tells readers to take the upper half of the external attributes as a Unix mode.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20;     // made on Unix, spec 2.0
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
// Day 1 sits in the low five bits, month 1 above them, years since 1980 on top: 32 + 1 = 0x21. A
// fixed date keeps the output independent of the clock.
constexpr std::uint16_t kDosDate = 0x0021;                   // 1980-01-01
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kStored = 0;
constexpr int kLevel = 6;
constexpr std::size_t kOutChunk = 65536;
// Where the checksum and the two sizes sit inside a local header.
constexpr std::uint64_t kLocalCrcAt = 14;

// Low byte first, as ZIP requires whatever the host's byte order: 0x0021 becomes 21 00.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  ZipEntryOptions options;
  std::uint64_t header_at = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(int fd) : fd_(fd), deflater_(std::make_unique<Deflater>()) {}

ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::emit(std::string_view bytes) {
  KOVRA_TRY_VOID(fd::write_all(fd_, bytes));
  // Counted only after the whole write succeeded. The patch in end overwrites bytes already
  // counted and so bypasses emit.
  offset_ += bytes.size();
  return ok();
}

Result<void> ZipWriter::begin(std::string_view name, const ZipEntryOptions& options) {
  if (open_) return Error::coded("internal", "ZIP entry begun inside another");
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Error::coded("zip_limit", "ZIP archive too large for its name length field");
  }
  if (offset_ > std::numeric_limits<std::uint32_t>::max()) {
    return Error::coded("zip_limit", "ZIP archive too large for its offset field");
  }
  // offset_ is taken before the header is emitted, so header_at points at its signature.
  Entry entry{std::string(name), options, offset_};
  std::string header;
  put32(header, kLocalSignature);
  put16(header, kVersionNeeded);
  put16(header, options.flags);
  put16(header, options.deflate ? kDeflated : kStored);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);  // checksum and sizes are patched in at the end of the entry
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);  // no extra fields
  header.append(name);
  KOVRA_TRY_VOID(emit(header));
  if (options.deflate) {
    // Frees the previous entry's stream before the struct is cleared, or its memory would leak.
    if (deflater_->ready) deflateEnd(&deflater_->stream);
    deflater_->stream = z_stream{};
    // Negative window bits ask for raw deflate, without the zlib header and trailer that a ZIP
    // entry must not have.
    deflater_->ready = deflateInit2(&deflater_->stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                                    Z_DEFAULT_STRATEGY) == Z_OK;
    if (!deflater_->ready) return Error::coded("zlib", "deflate could not start");
  }
  // Recorded only now, so a begin that failed above adds nothing to the directory.
  entries_.push_back(std::move(entry));
  open_ = true;
  return ok();
}

Result<void> ZipWriter::write(std::string_view bytes) {
  if (!open_) return Error::coded("internal", "ZIP write outside an entry");
  Entry& entry = entries_.back();
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  entry.size += bytes.size();
  if (!entry.options.deflate) {
    entry.compressed += bytes.size();
    return emit(bytes);
  }
  z_stream& z = deflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = 0;
  std::string out(kOutChunk, '\0');
  std::size_t left = bytes.size();
  // Runs on while input remains or the output buffer came back full, since deflate may then hold
  // more. A text of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB. Some output may stay inside
  // zlib until end flushes it.
  do {
    // avail_in is 32 bits wide: feed a long text in slices.
    if (z.avail_in == 0 && left > 0) {
      const auto slice = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      z.avail_in = slice;
      left -= slice;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_BUF_ERROR only means no progress was possible, as with empty input, and is not a failure.
    if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return Error::coded("zlib", "deflate failed");
    const std::size_t made = out.size() - z.avail_out;
    entry.compressed += made;
    KOVRA_TRY_VOID(emit(std::string_view(out.data(), made)));
  } while (z.avail_in > 0 || left > 0 || z.avail_out == 0);
  return ok();
}

Result<void> ZipWriter::end() {
  if (!open_) return Error::coded("internal", "ZIP entry ended twice");
  Entry& entry = entries_.back();
  if (entry.options.deflate) {
    z_stream& z = deflater_->stream;
    z.next_in = nullptr;
    z.avail_in = 0;
    std::string out(kOutChunk, '\0');
    int status = Z_OK;
    // Z_FINISH is repeated with a fresh buffer until zlib reports the end. An empty entry passes
    // here too, since deflate needs a closing block even for no data.
    while (status != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, Z_FINISH);
      if (status == Z_STREAM_ERROR) return Error::coded("zlib", "deflate failed");
      const std::size_t made = out.size() - z.avail_out;
      entry.compressed += made;
      KOVRA_TRY_VOID(emit(std::string_view(out.data(), made)));
    }
  }
  open_ = false;
  constexpr auto k32 = std::numeric_limits<std::uint32_t>::max();
  if (entry.size > k32 || entry.compressed > k32) {
    return Error::coded("zip_limit", "ZIP archive too large for its size field");
  }
  std::string patch;
  put32(patch, entry.crc);
  put32(patch, static_cast<std::uint32_t>(entry.compressed));
  put32(patch, static_cast<std::uint32_t>(entry.size));
  // 14 bytes of signature, version, flags, method, time and date precede the checksum: a header at
  // 100 is patched from 114 to 125. pwrite leaves the file position alone, so later writes
  // continue at the end. The descriptor must be seekable and opened without O_APPEND, with which
  // Linux appends despite the offset.
  const auto at = static_cast<off_t>(entry.header_at + kLocalCrcAt);
  std::size_t done = 0;
  while (done < patch.size()) {
    const ssize_t n = ::pwrite(fd_, patch.data() + done, patch.size() - done,
                               at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fd::os_error(errno);
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// If write fails, the entry stays open, and begin and finish refuse until it is ended.
Result<void> ZipWriter::add(std::string_view name, std::string_view bytes, const ZipEntryOptions& options) {
  KOVRA_TRY_VOID(begin(name, options));
  KOVRA_TRY_VOID(write(bytes));
  return end();
}

Result<void> ZipWriter::finish() {
  if (open_) return Error::coded("internal", "ZIP finished inside an entry");
  if (entries_.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Error::coded("zip_limit", "ZIP archive too large for its entry count field");
  }
  if (offset_ > std::numeric_limits<std::uint32_t>::max()) {
    return Error::coded("zip_limit", "ZIP archive too large for its offset field");
  }
  const std::uint64_t directory_at = offset_;
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, kCentralSignature);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, entry.options.flags);
    put16(directory, entry.options.deflate ? kDeflated : kStored);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, entry.crc);
    put32(directory, static_cast<std::uint32_t>(entry.compressed));
    put32(directory, static_cast<std::uint32_t>(entry.size));
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // A mode of octal 100644 (0x81A4) becomes 0x81A40000, which ZipArchive::entry shifts back.
    put32(directory, entry.options.unix_mode << 16);
    put32(directory, static_cast<std::uint32_t>(entry.header_at));
    directory.append(entry.name);
  }
  if (directory.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error::coded("zip_limit", "ZIP archive too large for its directory size field");
  }
  std::string end;
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  // Entries on this disk, then in total: equal, as there is only one disk.
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_at));
  put16(end, 0);  // no archive comment
  // Appended after the directory's size was stored, which must not count this record.
  directory.append(end);
  return emit(directory);
}

}  // namespace kovra::studio_package
