// Attachments of user messages: recording with size and content-sniffed image type.

#include "kovra/runtime/store/message_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <boost/json.hpp>
#include <sys/stat.h>

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::message_attachments {
namespace {

// Keeps the attachments of a message as rows in message_attachments and reads them back by message
// or by conversation. record calls inspect for each attachment, which takes the size from stat and
// passes the file's first bytes through head_of to sniff. The type therefore comes from content,
// never from the name. A size or type that could not be found is stored as NULL and left out when
// for_message builds its JSON.
bool starts(std::string_view head, std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; }

// The first bytes of a regular file, read once; none for anything else or on failure. The file
// is opened without blocking and checked before any read.
std::optional<std::string> head_of(const std::string& path) {
  // Opening a FIFO that has no writer would hang without O_NONBLOCK, and O_NOCTTY keeps a terminal
  // path from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // The check is made on the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::array<char, 16> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An empty file gives an empty string rather than none; sniff finds no type in it.
    if (n >= 0) out = std::string(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The size tests come first because substr throws when its start lies past the end. The furthest
// signature ends at byte 12, so 16 bytes are enough.
std::optional<std::string> sniff(std::string_view h) {
  h = h.substr(0, 16);
  if (h.size() >= 8 && starts(h, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (h.size() >= 3 && starts(h, "\xff\xd8\xff")) return "image/jpeg";
  if (h.size() >= 6 && (starts(h, "GIF87a") || starts(h, "GIF89a"))) return "image/gif";
  // RIFF is a container shared with formats such as WAV, so the form name at bytes 8 to 11
  // decides.
  if (h.size() >= 12 && starts(h, "RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  // Here the brand after "ftyp" decides: "avif" gives image/avif, "heix" gives image/heic, and a
  // video brand such as "isom" gives none.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    const auto brand = h.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    for (std::string_view heic : {"mif1", "msf1", "heic", "heim", "heis", "heix"}) {
      if (brand == heic) return "image/heic";
    }
    return std::nullopt;
  }
  if (h.size() >= 2 && starts(h, "BM")) return "image/bmp";
  // These signatures contain a zero byte, so the length is given; without it the view would end at
  // the zero, and "MM" alone would match.
  if (h.size() >= 4 && (starts(h, std::string_view("MM\0*", 4)) || starts(h, std::string_view("II*\0", 4)))) {
    return "image/tiff";
  }
  return std::nullopt;
}

Inspection inspect(const Attachment& attachment) {
  Inspection out;
  // Any other kind keeps both members empty, and the file system is not touched.
  if (attachment.kind != "file") return out;
  struct stat st {};
  if (::stat(attachment.path.c_str(), &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
  if (auto head = head_of(attachment.path)) out.mime = sniff(*head);
  return out;
}

Result<void> record(sqlite::Database& db, std::string_view message_id, std::string_view conversation_id,
                    const std::vector<Attachment>& attachments, bool remote) {
  if (attachments.empty()) return ok();
  KOVRA_TRY(const bool has, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM message_attachments WHERE message_id=?1)",
                                        message_id));
  // A message that already has rows is left as it is, so recording it again adds no duplicates,
  // and attachments new to the second call are not added.
  if (has) return ok();
  KOVRA_TRY(auto stmt, db.prepare_pooled("INSERT INTO message_attachments(message_id, conversation_id, position, path, "
                                  "name, kind, size, mime, origin) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  std::int64_t position = 0;
  for (const auto& a : attachments) {
    const Inspection seen = inspect(a);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before each bind.
    stmt.reset();
    const detail::Param size =
        seen.size ? detail::Param(static_cast<std::int64_t>(*seen.size)) : detail::Param(nullptr);
    KOVRA_TRY_VOID(detail::bind_all(stmt, message_id, conversation_id, position++, std::string_view(a.path),
                                          std::string_view(a.name), std::string_view(a.kind), size,
                                          seen.mime, remote ? "remote" : "local"));
    KOVRA_TRY_VOID(stmt.run());
  }
  return ok();
}

Result<bool> contains(sqlite::Database& db, std::string_view message_id, std::string_view path) {
  return detail::ask(db, "SELECT 1 FROM message_attachments WHERE message_id=?1 AND path=?2 LIMIT 1",
                     message_id, path);
}

Result<json::Array> for_message(sqlite::Database& db, std::string_view message_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT path, name, kind, size, mime FROM message_attachments WHERE "
                                     "message_id=?1 ORDER BY position",
                                     message_id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object o;
    o["path"] = stmt.column_text(0);
    o["name"] = stmt.column_text(1);
    o["kind"] = stmt.column_text(2);
    if (!stmt.column_is_null(3)) o["size"] = stmt.column_int64(3);
    if (!stmt.column_is_null(4)) o["mime"] = stmt.column_text(4);
    out.emplace_back(std::move(o));
  }
}

Result<std::vector<Attachment>> of_conversation(sqlite::Database& db, std::string_view conversation_id,
                                                bool remote_only) {
  // With remote_only false, ?2=0 holds and every origin passes. Order is by insertion, newest
  // first, so a message recorded with a then b comes back as b, a.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT path,name,kind FROM message_attachments WHERE conversation_id=?1 AND "
                                     "(?2=0 OR origin='remote') ORDER BY rowid DESC",
                                     conversation_id, remote_only));
  std::vector<Attachment> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.push_back(Attachment{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                             std::string(stmt.column_text(2))});
  }
}

}  // namespace kovra::runtime::store::message_attachments
