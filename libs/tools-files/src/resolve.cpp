// Call resolution and result path presentation.

#include "kovra/tools_files/resolve.hpp"

#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/paths.hpp"

namespace kovra::tools_files {

namespace {

// Decides which directory a call's path is relative to, and turns the paths in results back into
// the form that is shown. resolve() builds a separate workspace for the call with that directory
// as both root and working directory, so later opens start beneath its handle. The base it returns
// with the call is the directory that result paths are relative to. Withheld folders are carried
// over, so a narrower root does not lift them.
Result<Workspace> call_workspace(const Workspace& ws, const std::string& base, const Fd& handle, bool full_access) {
  Workspace call;
  call.root = base;
  call.working_directory = base;
  KOVRA_TRY(call.root_handle, duplicate(handle));
  KOVRA_TRY(call.working_handle, duplicate(handle));
  call.full_access = full_access;
  call.withheld = ws.withheld;
  return call;
}

const json::String* path_member(const json::Value& arguments) {
  if (!arguments.is_object()) return nullptr;
  const auto* path = arguments.get_object().if_contains("path");
  return path != nullptr && path->is_string() ? &path->get_string() : nullptr;
}

Result<ResolvedCall> relative_call(const Workspace& ws, json::Value arguments, std::string_view relative) {
  KOVRA_TRY(std::string checked, check_relative_path(ws.full_access, relative));
  // Written back so that later steps see the checked relative form; the working directory itself
  // becomes ".".
  arguments.as_object()["path"] = checked;
  KOVRA_TRY(Workspace call, call_workspace(ws, ws.working_directory, ws.working_handle, false));
  return ResolvedCall{std::move(call), std::move(arguments), ws.working_directory};
}

std::optional<std::string> strip_either(std::string_view path, std::string_view first,
                                        const std::optional<std::string>& second) {
  if (auto rest = paths::strip_prefix(path, first)) return rest;
  // The second spelling is an alias under which the directory was given: if "/link" leads to
  // "/data/p", then "/link/a" gives "a" just as "/data/p/a" does.
  if (second) return paths::strip_prefix(path, *second);
  return std::nullopt;
}

}  // namespace

Result<ResolvedCall> resolve(const Workspace& ws, const json::Value& arguments) {
  const json::String* path = path_member(arguments);
  if (path == nullptr) return message_error(text::kMissingPath);
  json::Value copy = arguments;
  const std::string_view written(path->data(), path->size());
  if (!paths::is_absolute(written)) return relative_call(ws, std::move(copy), written);
  // The working directory is tried before the root. With root "/p" and working directory "/p/sub",
  // "/p/sub/a" becomes "a" under "/p/sub", while "/p/b" falls through and becomes "b" under "/p".
  if (auto rest = strip_either(written, ws.working_directory, ws.working_alias)) {
    return relative_call(ws, std::move(copy), *rest);
  }
  // Full access leaves the path absolute and opens it beneath the root, which names the same file
  // only when the root is "/": under any other root an absolute path takes the project rule.
  if (ws.full_access && paths::components(ws.root).empty()) {
    KOVRA_TRY(Workspace call, call_workspace(ws, ws.root, ws.root_handle, true));
    return ResolvedCall{std::move(call), std::move(copy), ws.root};
  }
  auto rest = strip_either(written, ws.root, ws.root_alias);
  if (!rest) return message_error(text::kAbsoluteOutside);
  KOVRA_TRY(std::string checked, check_relative_path(false, *rest));
  copy.as_object()["path"] = *rest;
  KOVRA_TRY(Workspace call, call_workspace(ws, ws.root, ws.root_handle, false));
  return ResolvedCall{std::move(call), std::move(copy), ws.root};
}

Result<std::string> call_path(const Workspace& call, const json::Value& resolved_arguments) {
  const json::String* path = path_member(resolved_arguments);
  if (path == nullptr) return message_error(text::kMissingPath);
  return check_relative_path(call.full_access, std::string_view(path->data(), path->size()));
}

namespace {

std::string normalized_absolute(std::string_view path) {
  std::string out;
  for (auto part : paths::components(path)) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

// Rewrites string members named "path" at any depth, in place, and must run once per result. With
// base "/p" and working directory "/p/sub", "sub/a" becomes "a"; a second pass would make that
// "/p/a".
void present(const Workspace& ws, json::Value& value, std::string_view base) {
  if (value.is_array()) {
    for (auto& element : value.get_array()) present(ws, element, base);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.get_object();
  if (auto* path = object.if_contains("path"); path != nullptr && path->is_string()) {
    const std::string joined = paths::join(base, std::string_view(path->get_string()));
    const bool relative_form = !ws.full_access || paths::same(ws.working_directory, ws.root);
    std::optional<std::string> rest;
    // A path outside the working directory leaves rest empty and is shown absolute. So is every
    // path when full access is on and the working directory is not the root.
    if (relative_form) rest = paths::strip_prefix(joined, ws.working_directory);
    *path = paths::lossy(rest ? *rest : normalized_absolute(joined));
  }
  for (auto& member : object) {
    if (member.key() != "path") present(ws, member.value(), base);
  }
}

}  // namespace

void present_paths(const Workspace& workspace, json::Value& result, std::string_view base_directory) {
  present(workspace, result, base_directory);
}

}  // namespace kovra::tools_files
