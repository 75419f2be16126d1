// `edit` and `write` as they really run.

#include "kovra/tools_files/edit_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <sys/stat.h>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/tools_files/arguments.hpp"
#include "kovra/tools_files/diff.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/ids.hpp"
#include "kovra/tools_files/paths.hpp"
#include "kovra/tools_files/read_list.hpp"

namespace kovra::tools_files {

namespace detail {
// Runs edit and write calls as a preflight followed by a staged write. The preflight opens the
// parent folder, reads the current file, compares its hash with the one the caller expects and
// works out the new text. The write phase fills a staging file in the same folder, reads the
// target again to see that it has not changed, publishes the staged file and reads the result
// back. Both phases reach the target through the same open folder handle, and a shared set of
// hooks can stand in for single steps.
WriteHooks& write_hooks() {
  static WriteHooks hooks;
  return hooks;
}
}  // namespace detail

// A null current_hash tells the caller that the file does not exist now.
Error hash_conflict(std::string_view path, const std::optional<std::string>& current_hash) {
  json::Object evidence;
  evidence.emplace("path", path);
  if (current_hash) {
    evidence.emplace("current_hash", *current_hash);
  } else {
    evidence.emplace("current_hash", nullptr);
  }
  return rejection("file_hash_conflict", std::string(text::kHashConflict), std::move(evidence));
}

// An empty needle counts as zero, and first is written only when a match is found. The search
// resumes behind each match, so counted matches do not overlap.
std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t* first) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  std::size_t pos = text.find(needle);
  if (pos != std::string_view::npos && first != nullptr) *first = pos;
  while (pos != std::string_view::npos) {
    ++count;
    pos = text.find(needle, pos + needle.size());
  }
  return count;
}

std::pair<std::string, bool> cut_diff(std::string diff) {
  const std::size_t keep = unicode::prefix_bytes(diff, kDiffChars);
  if (keep == diff.size()) return {std::move(diff), false};
  diff.resize(keep);
  return {std::move(diff), true};
}

// Clears old staging files as best it can, ignoring failures so they never block the write. A
// young one may belong to a write still running, so it is left alone.
void remove_leftovers(int dir) {
  auto listed = read_directory(dir);
  if (!listed) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& e : *listed) {
    if (!is_staging_name(e.name)) continue;
    auto st = status_at(dir, e.name);
    if (!st || !S_ISREG(st->st_mode) || now - st->st_mtime < kLeftoverSeconds) continue;
    ::unlinkat(dir, e.name.c_str(), 0);
  }
}

namespace {

struct Target {
  Fd parent;
  std::string name;
};

struct Current {
  bool exists = false;
  std::string bytes;
  std::optional<std::string> hash;
};

// The parent of the call path, with its missing folders created for a write.
Result<Target> open_target(const Workspace& call, std::string_view path, bool create) {
  auto parts = paths::components(path);
  if (parts.empty() || parts.back() == "..") return message_error(text::kMissingFilename);
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent.append(parts[i]);
  }
  if (parent.empty()) parent = ".";
  auto dir = open_directory_beneath(call.root_handle.get(), parent);
  if (!dir && create && error_number(dir.error()) == ENOENT) {
    // Each folder is judged before anything is made in it: no folder is ever made in a withheld one.
    KOVRA_TRY(Fd at, duplicate(call.root_handle));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      KOVRA_TRY_VOID(refuse_withheld(call, at));
      const std::string name(parts[i]);
      // EEXIST is accepted because the folder may be there already, and opening it next shows
      // whether it can be used.
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
      KOVRA_TRY(Fd next, open_directory_beneath(at.get(), name));
      at = std::move(next);
    }
    dir = open_directory_beneath(call.root_handle.get(), parent);
  }
  if (!dir) return std::move(dir).error();
  KOVRA_TRY_VOID(refuse_withheld(call, *dir));
  return Target{std::move(dir).value(), std::string(parts.back())};
}

// The target as it is now. Opened in its parent without following a link, so a link swapped in
// after the check is refused rather than followed.
Result<Current> read_current(const Target& target) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and the type check on the
  // handle then refuses whatever is not a regular file.
  auto opened = open_beneath(target.parent.get(), target.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!opened) {
    const int e = error_number(opened.error());
    if (e == ENOENT) return Current{};
    if (e == ELOOP) return message_error(text::kSymlinkTarget);
    return std::move(opened).error();
  }
  KOVRA_TRY(struct stat st, status(opened->get()));
  if (!S_ISREG(st.st_mode)) return message_error(text::kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kWholeFileLimit) return message_error(text::kCurrentTooLarge);
  auto bytes = read_whole_file(std::move(opened).value());
  if (!bytes) {
    // A file that vanishes during the read is treated like one that was never there.
    if (error_number(bytes.error()) == ENOENT) return Current{};
    return std::move(bytes).error();
  }
  Current out;
  out.exists = true;
  out.hash = hash(*bytes);
  out.bytes = std::move(bytes).value();
  return out;
}

struct Plan {
  Target target;
  Current current;
  std::string new_text;
};

// For edit, the old text must be counted exactly once, so an empty one is refused too. Any other
// tool takes the whole content.
Result<std::string> new_text(std::string_view tool, const Current& current, const json::Value& args) {
  if (tool == "edit") {
    if (!current.exists) return message_error(text::kEditMissingFile);
    const json::String* old_text = arguments::string(args, "old_text");
    if (old_text == nullptr) return message_error(text::kMissingOldText);
    std::size_t at = 0;
    const std::string_view needle(old_text->data(), old_text->size());
    if (count_occurrences(current.bytes, needle, &at) != 1) return message_error(text::kNotUnique);
    const json::String* replacement = arguments::string(args, "new_text");
    if (replacement == nullptr) return message_error(text::kMissingNewText);
    std::string out = current.bytes;
    out.replace(at, needle.size(), replacement->data(), replacement->size());
    return out;
  }
  const json::String* content = arguments::string(args, "content");
  if (content == nullptr) return message_error(text::kMissingContent);
  return std::string(content->data(), content->size());
}

Result<Plan> preflight_steps(const Workspace& call, std::string_view tool, std::string_view path,
                             const json::Value& args) {
  KOVRA_TRY(Target target, open_target(call, path, tool == "write"));
  if (auto st = status_at(target.parent.get(), target.name); st && S_ISLNK(st->st_mode)) {
    return message_error(text::kSymlinkTarget);
  }
  KOVRA_TRY(Current current, read_current(target));
  const json::String* expected = arguments::string(args, "expected_hash");
  // An existing file needs its present hash, and a missing file needs none. A write that names no
  // hash is therefore refused when the file exists, and one that names a hash is refused when the
  // file is gone.
  const bool matches = current.exists ? expected != nullptr && *expected == *current.hash : expected == nullptr;
  if (!matches) return hash_conflict(path, current.hash);
  if (!unicode::is_valid_utf8(current.bytes)) return message_error(unicode::utf8_fault(current.bytes));
  KOVRA_TRY(std::string text, new_text(tool, current, args));
  if (text.size() > kWholeFileLimit) return message_error(text::kNewTooLarge);
  return Plan{std::move(target), std::move(current), std::move(text)};
}

// Rejections made earlier pass through unchanged. Other errors get a code from their I/O kind,
// with the message as detail.
Error preflight_rejection(Error error) {
  if (agent_core::invocation::RejectedBeforeDispatch::from(error)) return error;
  std::string code = "file_preflight_failed";
  switch (io_kind(error)) {
    case IoKind::not_found: code = "file_not_found"; break;
    case IoKind::permission_denied: code = "file_access_denied"; break;
    default: break;
  }
  json::Object evidence;
  evidence.emplace("detail", error.message);
  return rejection(std::move(code), std::string(text::kNothingWritten), std::move(evidence));
}

// Reads the mask from /proc because umask itself can only report it by changing it, which would
// affect the other threads for a moment.
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number is octal, and stoul skips the blank space after the label.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The staging file: created new and private; it takes the target's permission bits (never setuid,
// setgid or sticky), or a new file's default mode, only once its bytes are complete.
class Staging {
 public:
  // The folder handle is borrowed, so the target that owns it must outlive this object.
  Staging(int dir, std::string name, Fd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Unless keep was called, the staging name is removed, so an early return after creation leaves
  // no file behind if the removal works.
  ~Staging() {
    fd_.reset();
    if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  static Result<Staging> create(int dir) {
    std::string name = ".kovra-" + new_id() + ".tmp";
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(errno);
    return Staging(dir, std::move(name), Fd(fd));
  }
  Staging(Staging&& o) noexcept : dir_(o.dir_), name_(std::move(o.name_)), fd_(std::move(o.fd_)), kept_(o.kept_) {
    // The moved-from object must not remove the name that the new one now owns.
    o.kept_ = true;
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }
  void close() { fd_.reset(); }

 private:
  int dir_;
  std::string name_;
  Fd fd_;
  bool kept_ = false;
};

// fchmod ignores the process mask, so it is applied by hand: with 022, a new file gets 0666 & ~022
// = 0644.
Result<void> fill(const Staging& staging, const Target& target, std::string_view bytes) {
  mode_t mode = 0666 & ~creation_mask();
  if (auto st = status_at(target.parent.get(), target.name); st && S_ISREG(st->st_mode)) mode = st->st_mode & 0777;
  auto& hooks = detail::write_hooks();
  KOVRA_TRY_VOID(hooks.write_staged ? hooks.write_staged(staging.fd(), bytes) : write_all(staging.fd(), bytes));
  if (::fchmod(staging.fd(), mode) != 0) return system_error(errno);
  // The bytes are flushed before publishing, so the target name is not given to data that was
  // never synced.
  if (::fsync(staging.fd()) != 0) return system_error(errno);
  return ok();
}

// Publishes the staged file; answers whether the staging name is still to be removed.
Result<bool> publish(Staging& staging, const Target& target, bool existed) {
  const int dir = target.parent.get();
  if (existed) {
    // The rename swaps the new file in as one step, so a reader sees either the old content or the
    // new. It also uses up the staging name.
    if (::renameat(dir, staging.name().c_str(), dir, target.name.c_str()) != 0) return system_error(errno);
    staging.keep();
    return false;
  }
  // The link fails if the name has been taken since the preflight, so a new file never overwrites
  // another.
  if (::linkat(dir, staging.name().c_str(), dir, target.name.c_str(), 0) != 0) {
    const int e = errno;
    if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP) return system_error(e);
    // File systems without hard links: a rename that refuses to replace does the same.
    if (::renameat2(dir, staging.name().c_str(), dir, target.name.c_str(), RENAME_NOREPLACE) != 0) {
      return system_error(errno);
    }
    staging.keep();
    return false;
  }
  // Both names now lead to the file. Removal is done here and not in the destructor, so that its
  // failure can be reported.
  staging.keep();
  auto& hooks = detail::write_hooks();
  const int removed = hooks.remove_staged ? hooks.remove_staged(dir, staging.name().c_str())
                                          : ::unlinkat(dir, staging.name().c_str(), 0);
  return removed != 0;
}

// The staging object is declared after the plan arrives and is destroyed before it, so the folder
// handle is still open for its cleanup.
Result<json::Value> write_phase(Plan plan, std::string_view path) {
  remove_leftovers(plan.target.parent.get());
  KOVRA_TRY(Staging staging, Staging::create(plan.target.parent.get()));
  KOVRA_TRY_VOID(fill(staging, plan.target, plan.new_text));
  if (auto& hooks = detail::write_hooks(); hooks.before_recheck) hooks.before_recheck();
  // Filling the staging file takes time, so the target is compared again as late as possible. On a
  // mismatch nothing is published.
  KOVRA_TRY(Current now, read_current(plan.target));
  if (now.exists != plan.current.exists || now.hash != plan.current.hash) return hash_conflict(path, now.hash);
  KOVRA_TRY(bool cleanup_pending, publish(staging, plan.target, plan.current.exists));
  staging.close();
  auto [diff_text, diff_truncated] = cut_diff(diff::unified(plan.current.bytes, plan.new_text, path));
  // The result is read back through the target name, and its hash must equal that of the planned
  // text before the call reports verified.
  KOVRA_TRY(Current written, read_current(plan.target));
  const std::string expected = hash(plan.new_text);
  if (!written.exists || written.hash != expected) return message_error(text::kChangedAfterWrite);
  json::Object out;
  out.emplace("path", path);
  if (plan.current.hash) {
    out.emplace("before_hash", *plan.current.hash);
  } else {
    out.emplace("before_hash", nullptr);
  }
  out.emplace("after_hash", *written.hash);
  out.emplace("diff", std::move(diff_text));
  out.emplace("diff_truncated", diff_truncated);
  out.emplace("verified", true);
  // The file is published; a staging name that could not be removed is reported, not failed.
  if (cleanup_pending) out.emplace("cleanup_pending", true);
  return json::Value(std::move(out));
}

}  // namespace

// Only preflight errors are turned into rejections saying that nothing was written. Errors from
// the write phase are returned as they are, since the file may already be published by then.
Result<json::Value> edit_write(const Workspace& call, std::string_view tool, std::string_view path,
                               const json::Value& args) {
  auto plan = preflight_steps(call, tool, path, args);
  if (!plan) return preflight_rejection(std::move(plan).error());
  return write_phase(std::move(plan).value(), path);
}

}  // namespace kovra::tools_files
