// The write-ahead log: headers as they are, each frame's page encrypted under its page number, and
// the frame checksums on disk computed over the ciphertext, as SQLCipher 4 writes its logs (so a
// log left by a crash moves between SQLCipher 4 and us, and the log says nothing of the plaintext).
//
// SQLite computes and checks the checksums over the plaintext it handles, so they are translated
// both ways: a frame is written once its page is complete, with the checksum of the ciphertext
// chained from the previous frame on disk; a frame read with its header gets the checksum SQLite
// expects, chained over the plaintext of the frames before it. A frame that is not a sound part of
// the log (torn, altered, or of another generation of the log) is handed over with salts that
// differ from the log header's, so SQLite's recovery ends the log there, as it does for a torn
// plaintext frame.

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "sqlite_crypt_file.hpp"

namespace kovra::sqlite::crypt {
namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit says the checksums are big-endian
// The log index in shared memory: regions of 32 KiB; the first starts with the index header, whose
// last committed frame is at byte 16, and the number of frames already copied into the database is
// at byte 96 (native byte order).
constexpr int kShmRegion = 32768;
constexpr int kShmLastFrame = 16;
constexpr int kShmBackfilled = 96;
// Then each frame's page number: in the first region after the 136 bytes of headers (4062
// frames), in each later region from its start (4096 frames).
constexpr int kShmHeaders = 136;
constexpr std::uint32_t kShmFirstFrames = (kShmRegion / 2 - kShmHeaders) / 4;
constexpr std::uint32_t kShmRegionFrames = kShmRegion / 2 / 4;

class ShmIndex {
 public:
  explicit ShmIndex(FileState& db) noexcept : db_(db) {}

  int counts(std::uint32_t& last, std::uint32_t& copied) noexcept {
    const unsigned char* region = nullptr;
    const int rc = map(0, region);
    if (rc != SQLITE_OK) return rc;
    std::memcpy(&last, region + kShmLastFrame, 4);
    std::memcpy(&copied, region + kShmBackfilled, 4);
    return SQLITE_OK;
  }

  int page_of(std::uint32_t frame_number, std::uint32_t& pgno) noexcept {
    const std::uint32_t i = frame_number - 1;
    const int number = i < kShmFirstFrames ? 0 : static_cast<int>((i - kShmFirstFrames) / kShmRegionFrames + 1);
    const std::size_t at =
        number == 0 ? kShmHeaders + std::size_t{i} * 4 : std::size_t{(i - kShmFirstFrames) % kShmRegionFrames} * 4;
    const unsigned char* region = nullptr;
    const int rc = map(number, region);
    if (rc == SQLITE_OK) std::memcpy(&pgno, region + at, 4);
    return rc;
  }

 private:
  int map(int number, const unsigned char*& region) noexcept {
    void volatile* mapped = nullptr;
    const int rc = db_.real->pMethods->xShmMap(db_.real, number, kShmRegion, 0, &mapped);
    if (rc != SQLITE_OK) return rc;
    if (mapped == nullptr) return SQLITE_CORRUPT;
    region = const_cast<const unsigned char*>(static_cast<volatile unsigned char*>(mapped));
    return SQLITE_OK;
  }
  FileState& db_;
};

bool same_salts(const unsigned char* a, const unsigned char* b) noexcept { return std::memcmp(a, b, 8) == 0; }

bool all_zero(const unsigned char* p, int n) noexcept {
  unsigned char acc = 0;
  for (int i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

Checksum stored_sum(const unsigned char* header) noexcept { return {get_be32(header + 16), get_be32(header + 20)}; }

void store_sum(unsigned char* header, Checksum sum) noexcept {
  put_be32(header + 16, sum.s1);
  put_be32(header + 20, sum.s2);
}

Checksum frame_sum(bool big_endian, Checksum before, const unsigned char* header, const unsigned char* page) noexcept {
  return wal_checksum(big_endian, page, kPage, wal_checksum(big_endian, header, 8, before));
}

void take_header(WalState& w, const unsigned char* header) noexcept {
  const std::uint32_t magic = get_be32(header);
  w.header_known = (magic & ~1u) == kWalMagic;
  w.big_endian = (magic & 1u) != 0;
  std::memcpy(w.salts, header + 16, 8);
  w.header_sum = stored_sum(header + 8);
}

// Makes `current` say whether `salts` are the salts of the log's header (read again when the
// header known here is another).
int header_of(FileState& s, const unsigned char* salts, bool& current) noexcept {
  WalState& w = s.wal;
  current = w.header_known && same_salts(w.salts, salts);
  if (current) return SQLITE_OK;
  unsigned char header[kWalHeaderSize];
  const int rc = raw_read(s, header, kWalHeaderSize, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  take_header(w, header);
  current = w.header_known && same_salts(w.salts, salts);
  return SQLITE_OK;
}

// The checksum on disk of the frame before the one at `offset` (the header's for the first): the
// one this connection wrote itself under the write lock it still holds when it writes, else read
// from the disk.
int disk_sum_before(FileState& s, sqlite3_int64 offset, Checksum& sum, bool writing) noexcept {
  const WalState& w = s.wal;
  if (offset == kWalHeaderSize) {
    sum = w.header_sum;
    return SQLITE_OK;
  }
  if (writing && w.known_offset == offset - kFrameSize && w.known_epoch == s.main->write_epoch && w.known_epoch != 0 &&
      same_salts(w.known_salts, w.salts)) {
    sum = w.known_disk;
    return SQLITE_OK;
  }
  unsigned char words[8];
  const int rc = raw_read(s, words, sizeof words, offset - kFrameSize + 16);
  if (rc != SQLITE_OK) return rc;
  sum = {get_be32(words), get_be32(words + 4)};
  return SQLITE_OK;
}

void remember(FileState& s, sqlite3_int64 offset, const unsigned char* salts, Checksum disk, Checksum plain) noexcept {
  WalState& w = s.wal;
  w.known_epoch = s.main->write_epoch;
  w.known_offset = offset;
  std::memcpy(w.known_salts, salts, 8);
  w.known_disk = disk;
  w.known_plain = plain;
}

int load_frame(FileState& s, PageCipher& c, sqlite3_int64 offset, unsigned char* frame) noexcept;

// The plaintext checksum of the frame before the one at `offset`, whose checksum on disk is
// `disk_before`: known from the latest frame handled, else found by reading the log from its
// start. A frame before it that is not sound leaves the disk's value, which SQLite then refuses.
int plain_sum_before(FileState& s, PageCipher& c, sqlite3_int64 offset, Checksum disk_before, Checksum& sum) noexcept {
  WalState& w = s.wal;
  if (offset == kWalHeaderSize) {
    sum = w.header_sum;
    return SQLITE_OK;
  }
  const sqlite3_int64 before = offset - kFrameSize;
  const auto known = [&] {
    return w.known_offset == before && w.known_disk == disk_before && same_salts(w.known_salts, w.salts);
  };
  if (!known() && !w.walking) {
    w.walking = true;
    for (sqlite3_int64 at = kWalHeaderSize; at <= before; at += kFrameSize) {
      const int rc = load_frame(s, c, at, s.walk());
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        w.walking = false;
        return rc;
      }
      if (w.known_offset != at) break;
    }
    w.walking = false;
  }
  sum = known() ? w.known_plain : disk_before;
  return SQLITE_OK;
}

// Reads the frame at `offset` as SQLite must see it: the page decrypted, the checksum over the
// plaintext. The page of a frame that is not sound is still decrypted when it authenticates:
// SQLite rewrites the checksums of frames it overwrote within a transaction from their pages.
int load_frame(FileState& s, PageCipher& c, sqlite3_int64 offset, unsigned char* frame) noexcept {
  int rc = raw_read(s, frame, kFrameSize, offset);
  if (rc == SQLITE_IOERR_SHORT_READ) std::memset(frame + kFrameHeaderSize, 0, kPage);
  if (rc != SQLITE_OK) return rc;
  bool sound = false;
  rc = header_of(s, frame + 8, sound);
  if (rc != SQLITE_OK) return rc;
  const bool current = sound;
  const Checksum disk = stored_sum(frame);
  Checksum disk_before;
  if (sound) {
    rc = disk_sum_before(s, offset, disk_before, false);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    sound = rc == SQLITE_OK && frame_sum(s.wal.big_endian, disk_before, frame, frame + kFrameHeaderSize) == disk;
  }
  const std::uint32_t pgno = get_be32(frame);
  rc = pgno == 0 ? SQLITE_CORRUPT : c.decrypt(pgno, frame + kFrameHeaderSize, frame + kFrameHeaderSize);
  if (rc != SQLITE_OK && rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) return rc;
  if (rc != SQLITE_OK) {
    sound = false;
    std::memset(frame + kFrameHeaderSize, 0, kPage);
  }
  if (!sound) {
    if (current) {
      for (int i = 0; i < 8; ++i) frame[8 + i] = static_cast<unsigned char>(~s.wal.salts[i]);
    }
    return SQLITE_OK;
  }
  Checksum plain_before;
  rc = plain_sum_before(s, c, offset, disk_before, plain_before);
  if (rc != SQLITE_OK) return rc;
  const Checksum plain = frame_sum(s.wal.big_endian, plain_before, frame, frame + kFrameHeaderSize);
  store_sum(frame, plain);
  remember(s, offset, frame + 8, disk, plain);
  return SQLITE_OK;
}

// Sets the checksum on disk of a frame whose header is in `frame` and whose ciphertext follows it,
// and remembers both checksums. A frame of another generation of the log keeps SQLite's checksum.
int seal_frame(FileState& s, sqlite3_int64 offset, unsigned char* frame) noexcept {
  bool current = false;
  int rc = header_of(s, frame + 8, current);
  if (rc != SQLITE_OK || !current) return rc;
  Checksum before;
  rc = disk_sum_before(s, offset, before, true);
  if (rc == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  const Checksum plain = stored_sum(frame);
  const Checksum disk = frame_sum(s.wal.big_endian, before, frame, frame + kFrameHeaderSize);
  store_sum(frame, disk);
  remember(s, offset, frame + 8, disk, plain);
  return SQLITE_OK;
}

// A whole frame from SQLite: encrypted, sealed and written in one piece.
int write_frame(FileState& s, PageCipher& c, sqlite3_int64 offset) noexcept {
  const unsigned char* header = s.pending();
  const unsigned char* plain = header + kFrameHeaderSize;
  // The plaintext checksum SQLite computed covers the reserved bytes, and a read gives zeros there.
  if (!all_zero(plain + kContentEnd, kReserve)) return SQLITE_IOERR_WRITE;
  unsigned char* frame = s.frame();
  std::memcpy(frame, header, kFrameHeaderSize);
  int rc = c.encrypt(get_be32(header), plain, frame + kFrameHeaderSize);
  if (rc == SQLITE_OK) rc = seal_frame(s, offset, frame);
  if (rc == SQLITE_OK) rc = raw_write(s, frame, kFrameSize, offset);
  return rc;
}

// A frame header written alone (SQLite rewriting the checksums of a transaction): sealed over the
// page the disk holds.
int write_header(FileState& s, sqlite3_int64 offset, const unsigned char* header) noexcept {
  unsigned char* frame = s.frame();
  std::memcpy(frame, header, kFrameHeaderSize);
  int rc = raw_read(s, frame + kFrameHeaderSize, kPage, offset + kFrameHeaderSize);
  if (rc == SQLITE_OK) rc = seal_frame(s, offset, frame);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  return raw_write(s, frame, kFrameHeaderSize, offset);
}

// A page written again in place within its transaction. Its frame's checksum, and those after
// it, are rewritten by SQLite before the transaction commits.
int overwrite_page(FileState& s, PageCipher& c, sqlite3_int64 offset, const unsigned char* in) noexcept {
  if (!all_zero(in + kContentEnd, kReserve)) return SQLITE_IOERR_WRITE;
  unsigned char number[4];
  int rc = raw_read(s, number, sizeof number, offset);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  rc = c.encrypt(get_be32(number), in, s.page());
  if (rc != SQLITE_OK) return rc;
  if (s.wal.known_offset >= offset) s.wal.known_offset = -1;
  return raw_write(s, s.page(), kPage, offset + kFrameHeaderSize);
}

// Any other part of a frame: merged into the frame the disk holds, which is written again whole.
int merge_write(FileState& s, PageCipher& c, sqlite3_int64 offset, int within, const unsigned char* in,
                int n) noexcept {
  unsigned char* frame = s.pending();
  int rc = raw_read(s, frame, kFrameSize, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (rc != SQLITE_OK || c.decrypt(get_be32(frame), frame + kFrameHeaderSize, frame + kFrameHeaderSize) != SQLITE_OK) {
    std::memset(frame + kFrameHeaderSize, 0, kPage);
  }
  std::memcpy(frame + within, in, static_cast<std::size_t>(n));
  if (s.wal.known_offset >= offset) s.wal.known_offset = -1;
  return write_frame(s, c, offset);
}

// A page read alone: by a reader, or by a checkpoint that copies it into the database.
int read_page(FileState& s, PageCipher& c, unsigned char* out, int within, int n, sqlite3_int64 offset) noexcept {
  unsigned char* frame = s.frame();
  int rc = raw_read(s, frame, kFrameSize, offset);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, static_cast<std::size_t>(n));
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  const std::uint32_t pgno = get_be32(frame);
  unsigned char* page = frame + kFrameHeaderSize;
  FileState& db = *s.main;
  if (db.checkpointing && within == kFrameHeaderSize && n == kPage) {
    // Handed over encrypted, to be written as it is; the whole log was authenticated first.
    if (!db.log_verified) {
      rc = wal_verify(s, c);
      if (rc != SQLITE_OK) return rc;
      db.log_verified = true;
    }
    const auto index = static_cast<std::size_t>((offset - kWalHeaderSize) / kFrameSize + 1);
    if (index >= s.wal.verified.size() || !s.wal.verified[index]) {
      rc = c.authenticate(pgno, page);
      if (rc != SQLITE_OK) return SQLITE_CORRUPT;
    }
    if (!db.moving) {
      db.moving.reset(new (std::nothrow) unsigned char[kPage]);
      if (!db.moving) return SQLITE_NOMEM;
    }
    std::memcpy(out, page, kPage);
    std::memcpy(db.moving.get(), page, kPage);
    db.moving_pgno = pgno;
    db.has_moving = true;
    return SQLITE_OK;
  }
  rc = c.decrypt(pgno, page, page);
  if (rc != SQLITE_OK) return rc;
  std::memcpy(out, page + (within - kFrameHeaderSize), static_cast<std::size_t>(n));
  return SQLITE_OK;
}

}  // namespace

Checksum wal_checksum(bool big_endian, const unsigned char* data, int n, Checksum sum) noexcept {
  std::uint32_t s1 = sum.s1;
  std::uint32_t s2 = sum.s2;
  for (int i = 0; i < n; i += 8) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (big_endian) {
      a = get_be32(data + i);
      b = get_be32(data + i + 4);
    } else {
      std::memcpy(&a, data + i, 4);
      std::memcpy(&b, data + i + 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
      }
    }
    s1 += a + s2;
    s2 += b + s1;
  }
  return {s1, s2};
}

int wal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept {
  int rc = wal_settle(s, c);
  if (rc != SQLITE_OK) return rc;
  bool short_read = false;
  while (amount > 0) {
    int n = 0;
    if (offset < kWalHeaderSize) {
      n = static_cast<int>(std::min<sqlite3_int64>(amount, kWalHeaderSize - offset));
      rc = raw_read(s, out, n, offset);
      if (rc == SQLITE_OK && offset == 0 && n == kWalHeaderSize) take_header(s.wal, out);
    } else {
      const sqlite3_int64 frame_offset = kWalHeaderSize + (offset - kWalHeaderSize) / kFrameSize * kFrameSize;
      const int within = static_cast<int>(offset - frame_offset);
      n = std::min(amount, kFrameSize - within);
      if (within >= kFrameHeaderSize) {
        rc = read_page(s, c, out, within, n, frame_offset);
      } else {
        unsigned char* frame = s.frame();
        rc = load_frame(s, c, frame_offset, frame);
        if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)
          std::memcpy(out, frame + within, static_cast<std::size_t>(n));
      }
    }
    if (rc == SQLITE_IOERR_SHORT_READ) {
      short_read = true;
    } else if (rc != SQLITE_OK) {
      return rc;
    }
    out += n;
    offset += n;
    amount -= n;
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int wal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept {
  WalState& w = s.wal;
  while (amount > 0) {
    int n = 0;
    int rc = SQLITE_OK;
    if (offset < kWalHeaderSize) {
      rc = wal_settle(s, c);
      if (rc != SQLITE_OK) return rc;
      w.pending_offset = -1;
      n = static_cast<int>(std::min<sqlite3_int64>(amount, kWalHeaderSize - offset));
      // The frame layout assumes the page size of the encrypted format.
      if (offset <= 8 && offset + n >= 12 && get_be32(in + (8 - offset)) != static_cast<std::uint32_t>(kPage)) {
        return SQLITE_IOERR_WRITE;
      }
      rc = raw_write(s, in, n, offset);
      w.known_offset = -1;
      w.header_known = false;
      if (offset == 0 && n == kWalHeaderSize) take_header(w, in);
    } else {
      const sqlite3_int64 frame_offset = kWalHeaderSize + (offset - kWalHeaderSize) / kFrameSize * kFrameSize;
      const int within = static_cast<int>(offset - frame_offset);
      n = std::min(amount, kFrameSize - within);
      const bool continues = w.pending_offset == frame_offset && w.pending_end == within;
      if (!continues) {
        rc = wal_settle(s, c);
        if (rc != SQLITE_OK) return rc;
        w.pending_offset = -1;
      }
      if (continues || within == 0) {
        // SQLite writes a frame's header, then its page (split in two at a sync point when the
        // log is padded to sectors): the frame is written once its page is complete.
        std::memcpy(s.pending() + within, in, static_cast<std::size_t>(n));
        w.pending_offset = frame_offset;
        w.pending_end = within + n;
        if (w.pending_end == kFrameSize) {
          w.pending_offset = -1;
          rc = write_frame(s, c, frame_offset);
        }
      } else if (within == kFrameHeaderSize && n == kPage) {
        rc = overwrite_page(s, c, frame_offset, in);
      } else {
        rc = merge_write(s, c, frame_offset, within, in, n);
      }
    }
    if (rc != SQLITE_OK) return rc;
    in += n;
    offset += n;
    amount -= n;
  }
  return SQLITE_OK;
}

int wal_settle(FileState& s, PageCipher&) noexcept {
  WalState& w = s.wal;
  if (w.pending_offset < 0 || w.pending_end != kFrameHeaderSize) return SQLITE_OK;
  const sqlite3_int64 offset = w.pending_offset;
  w.pending_offset = -1;
  return write_header(s, offset, s.pending());
}

void wal_forget(FileState& s) noexcept {
  s.wal.header_known = false;
  s.wal.pending_offset = -1;
  s.wal.known_offset = -1;
  s.wal.verified.clear();
}

int wal_verify(FileState& s, PageCipher& c) noexcept {
  // The frames a checkpoint copies are the latest frame of each page among those after the ones
  // already copied, up to the last committed one. The log index in shared memory, which SQLite
  // has mapped for the database, has the counts and each frame's page number.
  WalState& w = s.wal;
  w.verified.clear();
  ShmIndex index(*s.main);
  std::uint32_t last = 0;
  std::uint32_t copied = 0;
  int rc = index.counts(last, copied);
  if (rc != SQLITE_OK || last <= copied) return rc;
  try {
    w.verified.assign(static_cast<std::size_t>(last) + 1, false);
    std::vector<bool> seen;
    for (std::uint32_t frame_number = last; frame_number > copied; --frame_number) {
      std::uint32_t pgno = 0;
      rc = index.page_of(frame_number, pgno);
      if (rc != SQLITE_OK) return rc;
      if (pgno >= seen.size()) seen.resize(static_cast<std::size_t>(pgno) + 1, false);
      if (seen[pgno]) continue;
      seen[pgno] = true;
      const sqlite3_int64 offset = kWalHeaderSize + static_cast<sqlite3_int64>(frame_number - 1) * kFrameSize;
      unsigned char* frame = s.walk();
      rc = raw_read(s, frame, kFrameSize, offset);
      if (rc == SQLITE_IOERR_SHORT_READ || (rc == SQLITE_OK && get_be32(frame) != pgno)) return SQLITE_CORRUPT;
      if (rc != SQLITE_OK) return rc;
      rc = c.authenticate(pgno, frame + kFrameHeaderSize);
      if (rc == SQLITE_NOTADB) rc = SQLITE_CORRUPT;
      if (rc != SQLITE_OK) return rc;
      w.verified[frame_number] = true;
    }
  } catch (...) {
    w.verified.clear();
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace kovra::sqlite::crypt
