// Read-only workspaces over message attachments.

#include "kovra/tools_files/attachment.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/tools_files/arguments.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/paths.hpp"

namespace kovra::tools_files {

namespace {

// Turns a tool call on an absolute path inside a message attachment into a call on a workspace
// opened at that attachment. The path is matched twice, first as written and then in canonical
// form, and the arguments are copied with a relative path in its place.
bool covers(const Attachment& a, std::string_view path) {
  if (a.kind == "file") return paths::same(a.path, path);
  return paths::strip_prefix(path, a.path).has_value();
}

bool reading(std::string_view tool) { return tool == "read" || tool == "list" || tool == "find" || tool == "search"; }

}  // namespace

// An empty optional means the call does not concern an attachment, while an error means it does
// but is refused.
Result<std::optional<AttachmentCall>> attachment_workspace(const std::vector<Attachment>& attachments,
                                                           std::string_view tool, const json::Value& args,
                                                           const std::vector<std::string>& withheld) {
  const json::String* written = arguments::string(args, "path");
  if (written == nullptr || written->empty() || written->front() != '/' || attachments.empty()) {
    return std::optional<AttachmentCall>();
  }
  const std::string_view path(written->data(), written->size());
  const Attachment* chosen = nullptr;
  for (const auto& a : attachments) {
    if (covers(a, path)) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) return std::optional<AttachmentCall>();
  if (!reading(tool)) return message_error(text::kAttachmentReadOnly);
  KOVRA_TRY(std::string canonical, identity::canonical_directory_path(path));
  // A path can match as written and still lead elsewhere through a link, so the canonical form
  // must fall under the same attachment.
  if (!covers(*chosen, canonical)) return message_error(text::kAttachmentEscaped);
  std::string folder, relative;
  if (chosen->kind == "file") {
    if (tool != "read") return message_error(text::kAttachmentFileOnlyRead);
    if (paths::components(chosen->path).empty()) return message_error(text::kInvalidPath);
    // A single file is reached through its parent folder, with the path fixed to its name.
    folder = paths::parent_of(chosen->path);
    relative = std::string(paths::last_component(chosen->path));
  } else {
    folder = chosen->path;
    // covers has just matched this prefix, so the optional holds a value. For a folder /d/docs,
    // /d/docs/a.txt becomes a.txt and the folder itself becomes a dot.
    relative = *paths::strip_prefix(canonical, chosen->path);
    if (relative.empty()) relative = ".";
  }
  if (!unicode::is_valid_utf8(relative)) return message_error(text::kNotUtf8Path);
  json::Value copy = args;
  copy.as_object()["path"] = relative;
  // No components means the folder is the file system root.
  const bool whole_disk = paths::components(folder).empty();
  KOVRA_TRY(Workspace ws, Workspace::open_with_directory(folder, whole_disk, std::nullopt));
  for (const auto& kept : withheld) ws.withhold(kept);
  return std::optional<AttachmentCall>(AttachmentCall{std::move(ws), std::move(copy)});
}

}  // namespace kovra::tools_files
