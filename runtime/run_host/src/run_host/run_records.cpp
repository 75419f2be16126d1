// Run records outside the journal.

#include "kovra/runtime/run_host/run_records.hpp"

#include <charconv>
#include <cstdlib>

#include <sys/stat.h>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/store/message_attachments.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/run_lookups.hpp"

namespace kovra::runtime::run_host {

namespace {

// Reads and shapes the stored facts around a run: its resumable record, its Studios, its
// attachments and its numeric settings. Functions taking a locked store do their reading or
// writing inside the caller's store job and pass store errors up. The rest work on values already
// loaded, so attachments and limits can be merged or bounded without the store, though checking
// remembered attachments does touch the file system.
bool contains_path(const std::vector<RunAttachment>& list, std::string_view path) {
  for (const auto& a : list) {
    if (a.path == path) return true;
  }
  return false;
}

// Path components as a path comparison sees them: empty and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes path.size() so that a path ending in a slash finishes with one empty part,
  // which is dropped. "/a//b/." gives "a" and "b".
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    const auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// The path names itself: its fully resolved form is the same path.
bool resolves_to_itself(const std::string& path) {
  // Given a null buffer, realpath allocates the result, so it is copied and freed here. A path
  // that does not exist gives null and counts as not resolving.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string canonical(resolved);
  std::free(resolved);
  // Spelling differences such as a doubled slash pass the component comparison. A path through a
  // symbolic link or with ".." does not, because its resolved form has other components.
  return canonical == path || components(canonical) == components(path);
}

bool still_usable(const RunAttachment& a) {
  if (a.path.empty() || a.path.front() != '/' || !resolves_to_itself(a.path)) return false;
  struct stat st {};
  if (::stat(a.path.c_str(), &st) != 0) return false;
  // Any kind other than "file" is taken to be a folder.
  return a.kind == "file" ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

// An unsigned 32-bit decimal number with an optional leading plus sign.
std::optional<std::uint32_t> read_count(std::string_view text) {
  text = unicode::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars takes no sign for an unsigned type and reports overflow, so "-1" and "4294967296"
  // both give nothing. Text left after the digits, as in "12x", is refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<ResumableRun> load_run_for_resume(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(auto run, store::run_for_resume(store.connection(), run_id));
  if (!run) return Error::coded(kNotFound, "Query returned no rows");
  return ResumableRun{std::move(run->conversation_id), std::move(run->status), std::move(run->configuration)};
}

Result<bool> any_active_run(store::Store::Locked& store) { return store::any_work_in_progress(store.connection()); }

Result<void> remember_conversation_folder(store::Store::Locked& store, std::string_view conversation_id,
                                          std::string_view path) {
  return store::remember_conversation_folder(store, conversation_id, path);
}

Result<void> set_run_studios(store::Store::Locked& store, std::string_view run_id, const json::Value& studios) {
  // Without a non-empty array nothing is written, and Studios stored earlier for the run stay as
  // they were.
  if (!studios.is_array() || studios.get_array().empty()) return ok();
  return store::set_run_studios(store.connection(), run_id, json::to_string(studios));
}

Result<std::vector<RunAttachment>> conversation_attachments(store::Store::Locked& store,
                                                            std::string_view conversation_id, bool remote_only) {
  KOVRA_TRY(auto stored, store::message_attachments::of_conversation(store.connection(), conversation_id, remote_only));
  std::vector<RunAttachment> out;
  out.reserve(stored.size());
  for (auto& a : stored) out.push_back(RunAttachment{std::move(a.path), std::move(a.name), std::move(a.kind)});
  return out;
}

// Requested attachments come first and are all kept apart from repeated paths, even beyond the
// limit. Remembered ones fill the places left, in their given order. Paths are compared as plain
// text.
std::vector<RunAttachment> run_attachments(const std::vector<RunAttachment>& requested,
                                           const std::vector<RunAttachment>& remembered) {
  std::vector<RunAttachment> out;
  for (const auto& a : requested) {
    if (!contains_path(out, a.path)) out.push_back(a);
  }
  for (const auto& a : remembered) {
    if (out.size() >= kRememberedAttachmentLimit) break;
    // Unusable entries take no place, so a later remembered one can still get in.
    if (contains_path(out, a.path) || !still_usable(a)) continue;
    out.push_back(a);
  }
  return out;
}

json::Object RunFailure::to_json() const {
  json::Object out;
  out.emplace("code", code);
  out.emplace("source", source);
  out.emplace("title", title);
  out.emplace("message", message);
  out.emplace("detail", detail);
  return out;
}

// Unset or unreadable text gives the fallback, which is not itself bounded. A readable zero
// becomes 1, and a number above the maximum becomes the maximum: with a maximum of 4, "0" gives 1
// and "9" gives 4.
std::uint32_t bounded_count(const std::optional<std::string>& stored, std::uint32_t fallback, std::uint32_t maximum) {
  if (!stored) return fallback;
  const auto value = read_count(*stored);
  if (!value) return fallback;
  if (*value == 0) return 1;
  return std::min(*value, maximum);
}

Result<std::uint32_t> bounded_setting(store::Store::Locked& store, std::string_view key, std::uint32_t fallback,
                                      std::uint32_t maximum) {
  KOVRA_TRY(const auto stored, store.metadata(key));
  return bounded_count(stored, fallback, maximum);
}

}  // namespace kovra::runtime::run_host
