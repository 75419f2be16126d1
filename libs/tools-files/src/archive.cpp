// ZIP archives of workspace files, staged, verified and published without ever replacing a name.

#include "kovra/tools_files/archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>

#include "kovra/base/unicode.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/ids.hpp"
#include "kovra/tools_files/paths.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files::archive {

namespace text {
// Packs chosen workspace files into one ZIP and gives it its final name only while that name is
// free. Planning resolves and opens the sources and the destination folder, keeping each source's
// handle and size in a plan. Creation builds the archive in memory from those handles, writes it
// to a staging file, reads that file back, checks it against the plan and then links it to the
// final name. The preview runs the same planning and stops there, so it meets the same refusals as
// a real run up to that point.
inline constexpr std::string_view kMissingSources = "Missing archive sources";
inline constexpr std::string_view kMemberCount = "Invalid archive member count";
inline constexpr std::string_view kMissingFilename = "Missing archive filename";
inline constexpr std::string_view kSourceName = "Archive source needs a UTF-8 filename";
inline constexpr std::string_view kBadName = "Archive entry name contains invalid characters";
inline constexpr std::string_view kDuplicate = "Duplicate archive entry: ";
inline constexpr std::string_view kTooLarge = "Archive sources exceed the byte limit";
inline constexpr std::string_view kSizeChanged = "Archive source size changed: ";
inline constexpr std::string_view kCountMismatch = "Archive member count mismatch";
inline constexpr std::string_view kMemberMismatch = "Archive member mismatch";
inline constexpr std::string_view kTruncated = "Archive entry was truncated";
inline constexpr std::string_view kNotCreated =
    "The archive could not be staged or verified. No output archive was published.";
inline constexpr std::string_view kExists = "Choose a new archive path. Existing files are preserved.";
}  // namespace text

namespace {

// 1980-01-01 00:00:00, the earliest date a ZIP entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

// Colons and backslashes are refused because some systems read them as drive or folder separators
// when unpacking. Slashes are not tested, since the caller passes one path component.
bool valid_member_name(std::string_view name) {
  if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto c = static_cast<unsigned char>(name[i + 1]);
      // C2 alone is no reason to refuse: C2 A9 is U+00A9 and passes, while C2 85 is the control
      // character U+0085 and fails.
      if (c >= 0x80 && c <= 0x9F) return false;
    }
    ++i;
  }
  return true;
}

// Null stands in for an absent path, so an error report can be built even from arguments that are
// not an object.
json::Value path_argument(const json::Value& args) {
  if (args.is_object()) {
    if (const auto* p = args.get_object().if_contains("path")) return *p;
  }
  return nullptr;
}

Error zip_failure(zip_error_t* error) {
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string message = zip_error_strerror(error);
  zip_error_fini(error);
  return message_error(message);
}

Result<std::string> build(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return zip_failure(&error);
  // zip_close gives up the archive's reference to this source. The extra reference keeps the
  // finished bytes readable afterwards.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owned(buffer, &zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) return zip_failure(&error);
  std::vector<std::string> contents;  // libzip reads them at zip_close
  // libzip holds plain pointers into these strings. Without the reserve, growth would move them,
  // and a short string stored inside its own object would change address.
  contents.reserve(members.size());
  for (const auto& m : members) {
    // Asking for one byte beyond the plan exposes growth: a file planned at 10 bytes that now has
    // 12 yields 11, and one that shrank yields fewer than 10.
    auto bytes = read_up_to(m.file.get(), static_cast<std::size_t>(m.size) + 1);
    if (!bytes || bytes->size() != m.size) {
      zip_discard(archive);
      if (!bytes) return std::move(bytes).error();
      return message_error(std::string(text::kSizeChanged) + m.name);
    }
    contents.push_back(std::move(bytes).value());
    zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only on success, so after a failure it is still ours to
      // free.
      if (source != nullptr) zip_source_free(source);
      // The message lives in the archive and must be copied before zip_discard frees it.
      Error e = message_error(zip_strerror(archive));
      zip_discard(archive);
      return e;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The fixed date keeps the time of packing out of the entry.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0) {
      Error e = message_error(zip_strerror(archive));
      zip_discard(archive);
      return e;
    }
  }
  // Compression happens here, so contents must still be alive. A failed close leaves the archive
  // open, hence the discard.
  if (zip_close(archive) != 0) {
    Error e = message_error(zip_strerror(archive));
    zip_discard(archive);
    return e;
  }
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) return zip_failure(zip_source_error(buffer));
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return message_error("Archive could not be built");
  return out;
}

// Compares the archive with the plan by position, so members must be in the order in which build
// added them.
Result<void> verify(const std::string& bytes, const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return zip_failure(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller. After a successful open the archive owns
    // it, and discarding the archive frees both.
    zip_source_free(source);
    return zip_failure(&error);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owned(archive, &zip_discard);
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(members.size())) {
    return message_error(text::kCountMismatch);
  }
  std::string buffer(8192, '\0');
  for (std::size_t i = 0; i < members.size(); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr ||
        std::string_view(st.name) != members[i].name || st.size != members[i].size) {
      return message_error(text::kMemberMismatch);
    }
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) return message_error(zip_strerror(archive));
    std::uint64_t total = 0;
    // The data itself is thrown away. Reading to the end makes libzip decompress the entry and
    // check its CRC, and the count is then held against the planned size.
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
      if (n < 0) {
        Error e = message_error(zip_file_strerror(file));
        zip_fclose(file);
        return e;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    if (zip_fclose(file) != 0) return message_error(zip_strerror(archive));
    if (total != members[i].size) return message_error(text::kTruncated);
  }
  return ok();
}

// An error that is already a rejection keeps its own code and evidence. Others are wrapped, with
// their message kept as the detail.
Error not_created(const json::Value& args, const Error& cause) {
  if (agent_core::invocation::RejectedBeforeDispatch::from(cause)) return cause;
  json::Object evidence;
  evidence.emplace("path", path_argument(args));
  evidence.emplace("detail", cause.message);
  return rejection("archive_not_created", std::string(text::kNotCreated), std::move(evidence));
}

Error destination_exists(const json::Value& args) {
  json::Object evidence;
  evidence.emplace("path", path_argument(args));
  return rejection("archive_destination_exists", std::string(text::kExists), std::move(evidence));
}

// names and used carry over from one source to the next, which is how duplicates and the total
// size are noticed.
Result<Member> plan_member(const Workspace& ws, const json::Value& source, std::set<std::string>& names,
                           std::uint64_t& used) {
  // The source is wrapped as the path of a call of its own, so it is resolved by the same function
  // as the archive path.
  json::Object only;
  only.emplace("path", source);
  KOVRA_TRY(ResolvedCall resolved, resolve(ws, json::Value(std::move(only))));
  KOVRA_TRY(std::string path, call_path(resolved.call, resolved.arguments));
  const auto parts = paths::components(path);
  if (parts.empty() || parts.back() == ".." || !unicode::is_valid_utf8(parts.back())) {
    return message_error(text::kSourceName);
  }
  std::string name(parts.back());
  if (!valid_member_name(name)) return message_error(text::kBadName);
  // Folders are dropped from entry names, so a/x.txt and b/x.txt collide here.
  if (!names.insert(name).second) return message_error(std::string(text::kDuplicate) + name);
  KOVRA_TRY(OpenFile file, open_regular_file(resolved.call, path));
  // used never exceeds kMaxBytes, so the subtraction cannot wrap, while a sum might. With a limit
  // of 100 and 70 used, a 40-byte file is refused because 40 > 30.
  if (file.size > kMaxBytes - used) return message_error(text::kTooLarge);
  used += file.size;
  return Member{std::move(name), file.size, std::move(file.fd)};
}

}  // namespace

Result<ArchivePlan> plan(const Workspace& ws, const json::Value& args) {
  const json::Value* sources = args.is_object() ? args.get_object().if_contains("sources") : nullptr;
  if (sources == nullptr || !sources->is_array()) return message_error(text::kMissingSources);
  if (sources->get_array().empty() || sources->get_array().size() > kMaxMembers) {
    return message_error(text::kMemberCount);
  }
  KOVRA_TRY(ResolvedCall resolved, resolve(ws, args));
  KOVRA_TRY(std::string path, call_path(resolved.call, resolved.arguments));
  const auto parts = paths::components(path);
  std::string parent;
  // Joins all but the last component: a/b/c.zip gives a/b, and c.zip gives an empty parent that is
  // opened as the current folder.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (parent.empty() ? "" : "/") + std::string(parts[i]);
  KOVRA_TRY(Fd dir, open_folder(resolved.call, parent.empty() ? "." : parent));
  if (parts.empty() || parts.back() == "..") return message_error(text::kMissingFilename);
  ArchivePlan out;
  out.file_name = std::string(parts.back());
  // This check gives an early answer only, as the name may be taken later. The link in create
  // settles the matter. ENOENT is the one failure that means the name is free.
  if (auto st = status_at(dir.get(), out.file_name); st) {
    return destination_exists(args);
  } else if (error_number(st.error()) != ENOENT) {
    return std::move(st).error();
  }
  out.parent = std::move(dir);
  std::set<std::string> names;
  std::uint64_t used = 0;
  for (const auto& source : sources->get_array()) {
    KOVRA_TRY(Member m, plan_member(ws, source, names, used));
    out.members.push_back(std::move(m));
  }
  return out;
}

// Checks what the file system gives back rather than the string in memory, so a bad write is
// noticed before the archive has its final name.
Result<std::uint64_t> write_and_verify(int staging, const std::vector<Member>& members) {
  KOVRA_TRY(std::string bytes, build(members));
  KOVRA_TRY_VOID(write_all(staging, bytes));
  while (::fsync(staging) != 0) {
    if (errno != EINTR) return system_error(errno);
  }
  KOVRA_TRY(struct stat st, status(staging));
  // Writing left the offset at the end, and without the rewind the read would return nothing.
  if (::lseek(staging, 0, SEEK_SET) < 0) return system_error(errno);
  KOVRA_TRY(std::string back, read_up_to(staging, static_cast<std::size_t>(st.st_size) + 1));
  if (back.size() != static_cast<std::size_t>(st.st_size)) return message_error(text::kTruncated);
  KOVRA_TRY_VOID(verify(back, members));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<json::Value> create(const Workspace& ws, const json::Value& args) {
  auto planned = plan(ws, args);
  if (!planned) return not_created(args, planned.error());
  ArchivePlan p = std::move(planned).value();
  const int dir = p.parent.get();
  const std::string staging = ".kovra-" + new_id() + ".tmp";
  // O_EXCL makes the open fail if the staging name exists, and O_RDWR is needed because the same
  // handle is read back.
  const int fd = ::openat(dir, staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return not_created(args, system_error(errno));
  Fd staged(fd);
  auto size = write_and_verify(staged.get(), p.members);
  Result<void> published = ok();
  // linkat fails with EEXIST instead of replacing, so a file that appeared since planning
  // survives. It runs only when verification succeeded.
  if (size && ::linkat(dir, staging.c_str(), dir, p.file_name.c_str(), 0) != 0) {
    published = errno == EEXIST ? destination_exists(args) : system_error(errno);
  }
  staged.reset();
  // The staging name goes on success and failure alike. After a successful link the data stays
  // reachable under the final name, so a failed removal is only reported as cleanup_pending.
  const bool removed = ::unlinkat(dir, staging.c_str(), 0) == 0;
  if (!size) return not_created(args, size.error());
  if (!published) return std::move(published).error();
  json::Object out;
  out.emplace("path", path_argument(args));
  out.emplace("format", "zip");
  out.emplace("size_bytes", *size);
  json::Array entries;
  for (const auto& m : p.members) entries.emplace_back(m.name);
  out.emplace("entries", std::move(entries));
  out.emplace("executed", true);
  out.emplace("verified", true);
  out.emplace("cleanup_pending", !removed);
  return json::Value(std::move(out));
}

Result<json::Value> preview(const Workspace& ws, const json::Value& args) {
  KOVRA_TRY(ArchivePlan p, plan(ws, args));
  json::Object out;
  out.emplace("before_hash", nullptr);
  std::string listing;
  json::Array entries;
  for (const auto& m : p.members) {
    if (!listing.empty()) listing += '\n';
    listing += m.name;
    entries.emplace_back(m.name);
  }
  // The diff field carries the entry names, one per line, in plan order.
  out.emplace("diff", std::move(listing));
  out.emplace("entries", std::move(entries));
  return json::Value(std::move(out));
}

}  // namespace kovra::tools_files::archive
