// Edit and write previews.

#include "kovra/tools_files/preview.hpp"

#include <cerrno>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/tools_files/archive.hpp"
#include "kovra/tools_files/arguments.hpp"
#include "kovra/tools_files/diff.hpp"
#include "kovra/tools_files/edit_write.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files {

namespace {

// Computes what an edit or write would do to a file without writing it: the diff and the hashes
// before and after. The call is resolved and its path checked first; then the current bytes are
// loaded, held against the caller's expected hash and turned into the new text. A missing file
// counts as empty content without a hash, so a creation takes the same way as a change. Archive
// creation branches off to its own preview before any of this.
struct Found {
  bool exists = false;
  std::string bytes;
  std::optional<std::string> hash;
};

Result<Found> current_file(const Workspace& call, std::string_view path) {
  auto opened = open_regular_file(call, path);
  if (!opened) {
    if (error_number(opened.error()) == ENOENT) return Found{};
    return std::move(opened).error();
  }
  // Refused by the reported size before anything is read; read_whole_file applies the same limit
  // again to the bytes it gets.
  if (opened->size > kWholeFileLimit) return message_error(text::kCurrentTooLarge);
  auto bytes = read_whole_file(std::move(opened->fd));
  if (!bytes) {
    if (error_number(bytes.error()) == ENOENT) return Found{};
    return std::move(bytes).error();
  }
  Found out;
  out.exists = true;
  // Taken before the bytes are moved out on the next line.
  out.hash = hash(*bytes);
  out.bytes = std::move(bytes).value();
  return out;
}

Result<std::string> changed_text(std::string_view tool, const std::string& current, const json::Value& args) {
  if (tool == "edit") {
    const json::String* old_text = arguments::string(args, "old_text");
    if (old_text == nullptr) return message_error(text::kMissingOldText);
    const std::string_view needle(old_text->data(), old_text->size());
    std::size_t at = 0;
    // No match and several matches fail alike. With exactly one, at holds its byte position for
    // the replacement below.
    if (count_occurrences(current, needle, &at) != 1) return message_error(text::kNotUnique);
    // The call itself refuses a missing new_text; the preview shows the deletion it would be.
    const json::String* replacement = arguments::string(args, "new_text");
    std::string out = current;
    out.replace(at, needle.size(), replacement != nullptr ? std::string_view(*replacement) : std::string_view());
    return out;
  }
  const json::String* content = arguments::string(args, "content");
  if (content == nullptr) return message_error(text::kMissingContent);
  return std::string(content->data(), content->size());
}

}  // namespace

Result<json::Value> preview(const Workspace& workspace, std::string_view tool, const json::Value& args) {
  if (tool == "archive_create") return archive::preview(workspace, args);
  KOVRA_TRY(ResolvedCall resolved, resolve(workspace, args));
  const std::string_view path(resolved.arguments.at("path").get_string());
  KOVRA_TRY(std::string checked, check_relative_path(resolved.call.full_access, path));
  KOVRA_TRY_VOID(check_reachable(resolved.call, checked));
  KOVRA_TRY(Found found, current_file(resolved.call, checked));
  const json::String* expected = arguments::string(args, "expected_hash");
  // An existing file needs a matching expected_hash, while a missing one needs none at all: a hash
  // given for a file that is gone is a conflict too.
  const bool matches = found.exists ? expected != nullptr && *expected == *found.hash : expected == nullptr;
  if (!matches) return hash_conflict(path, found.hash);
  // Comes after the hash check, so a caller with a stale hash hears of the conflict first.
  if (!unicode::is_valid_utf8(found.bytes)) return message_error(unicode::utf8_fault(found.bytes));
  KOVRA_TRY(std::string text, changed_text(tool, found.bytes, args));
  auto [diff_text, truncated] = cut_diff(diff::unified(found.bytes, text, path));
  json::Object out;
  if (found.hash) {
    out.emplace("before_hash", *found.hash);
  } else {
    out.emplace("before_hash", nullptr);
  }
  out.emplace("after_hash", hash(text));
  out.emplace("diff", std::move(diff_text));
  out.emplace("truncated", truncated);
  return json::Value(std::move(out));
}

}  // namespace kovra::tools_files
