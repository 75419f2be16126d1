// Project, folder and resume steps of a run start, each one statement or one folder check under
// the caller's store lock.

#include "kovra/runtime/session/run_start_steps.hpp"

#include "kovra/agent_types/agents_view.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/projects/project_folders.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/run_host/run_refusals.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::session {
namespace {

constexpr std::size_t kTitleChars = 70;
// A title that reaches this length is shortened, so the longest one kept has 48 scalars.
constexpr std::size_t kFolderTitleChars = 49;

// C0 controls, DEL with the C1 controls, and the characters Windows refuses in file names. The two
// separators are among them, so a prompt cannot add a level to the path it names.
bool forbidden_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

bool trimmed_from_title(char32_t c) {
  return unicode::is_white_space(c) || c == U',' || c == U'-' || c == U'.' || c == U';' || c == U'\u2026';
}

// Titles are cut and trimmed by scalar, so a cut never lands inside a UTF-8 sequence.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  std::size_t at = 0;
  while (at < text.size()) out.push_back(unicode::next(text, at));
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) unicode::append(out, c);
  return out;
}

// Builds the title in steps whose order matters: forbidden characters and dot runs turn into
// spaces first, then the spaces collapse, then the length is cut and the ends trimmed. The result
// is empty when nothing usable is left, as for the prompt "...".
std::u32string folder_title(std::string_view prompt) {
  std::u32string line = scalars(agent_types::agents_view::first_line(prompt, kTitleChars));
  for (auto& c : line) {
    if (forbidden_in_name(c)) c = U' ';
  }
  // A run of dots never stays in a folder name, so no name can read as a parent reference.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    // A lone dot stays, so "v1.2" is unchanged, while "a../b" becomes "a", four spaces and "b",
    // and leaves the next loop as "a b".
    if (line[i] != U'.' || line[i + 1] != U'.') continue;
    std::size_t end = i;
    while (end < line.size() && line[end] == U'.') line[end++] = U' ';
  }
  std::u32string words;
  for (std::size_t i = 0; i < line.size();) {
    if (unicode::is_white_space(line[i])) {
      ++i;
      continue;
    }
    if (!words.empty()) words.push_back(U' ');
    while (i < line.size() && !unicode::is_white_space(line[i])) words.push_back(line[i++]);
  }
  // The head holds one scalar more than may be kept, so a word that ends exactly at 48 is seen to
  // be whole by the space after it. Otherwise the cut falls at the last space before. A single
  // word of 60 scalars has no space and is cut to 48.
  if (words.size() >= kFolderTitleChars) {
    std::u32string head = words.substr(0, kFolderTitleChars);
    const auto space = head.rfind(U' ');
    words = space != std::u32string::npos ? head.substr(0, space) : words.substr(0, kFolderTitleChars - 1);
  }
  std::size_t first = 0;
  std::size_t last = words.size();
  while (first < last && trimmed_from_title(words[first])) ++first;
  while (last > first && trimmed_from_title(words[last - 1])) --last;
  return words.substr(first, last - first);
}

}  // namespace

// Null means the run has no project and is passed on as it is. An `archived` field that is missing
// or not a boolean refuses the run just as true does.
Result<json::Value> project_for_run(store::Store::Locked& store, const std::optional<std::string>& conversation_id,
                                    const std::optional<std::string>& project_id) {
  KOVRA_TRY(auto project, store::conversation_project(store, conversation_id, project_id));
  if (project.is_null()) return project;
  if (!project.is_object()) return rpc::service_error("project_not_found");
  const auto* archived = project.as_object().if_contains("archived");
  if (archived == nullptr || !archived->is_bool() || archived->get_bool()) {
    return Error::coded("run_start_refused", kProjectArchived);
  }
  KOVRA_TRY_VOID(projects::check_folder_identity(project));
  auto& object = project.as_object();
  // The time of last opening goes before hashing: the project is part of the run fingerprint, and
  // merely opening it would otherwise make a repeated request look like a different one.
  object.erase("last_opened_at");
  const std::string hash = sha256_hex(json::to_string(project));
  // Added after the hash is taken, so the hash covers the project without this field.
  object["snapshot_hash"] = hash;
  return project;
}

// A project that is not null must be an object with a string `root`, which replaces whatever
// folders the request named.
Result<void> apply_root_to_permissions(protocol::Permissions& grant, const json::Value& project) {
  if (project.is_null()) return ok();
  KOVRA_TRY_VOID(projects::check_folder_identity(project));
  // Read before the root is assigned below; afterwards both fields are set and this would be false
  // for every project.
  const bool unset = !grant.workspace && !grant.working_directory;
  const std::string root(project.as_object().at("root").get_string());
  grant.working_directory = root;
  grant.workspace = root;
  // Only a request that named no folder has its disabled shell raised to the sandbox. One that
  // named a folder and disabled the shell keeps it disabled.
  if (unset && grant.mode != protocol::PermissionMode::full_access && grant.shell == protocol::ShellAccess::disabled) {
    grant.shell = protocol::ShellAccess::sandbox;
  }
  return ok();
}

// Only computes the path and creates nothing. The tag is the first four hex digits of the seed's
// hash, so the same prompt and seed give the same path, and equal prompts under different request
// ids usually get different ones.
std::filesystem::path task_title(const std::filesystem::path& base, std::string_view prompt, std::string_view seed) {
  const std::string tag = sha256_hex(seed).substr(0, 4);
  const std::u32string title = folder_title(prompt);
  const std::string name = title.empty() ? "Kovra " + tag : utf8(title) + " " + tag;
  return base / name;
}

Result<void> check_resume(store::Store::Locked& store, const std::optional<std::string>& conversation_id,
                          std::string_view resume_run_id) {
  if (!conversation_id) return run_host::resume_conversation_required();
  const auto refused = [] { return Error::coded("run_start_refused", kResumeRefused); };
  auto resumed = run_host::load_run_for_resume(store, resume_run_id);
  // An unknown run, a run of another conversation and a run whose status cannot be resumed share
  // one refusal; other load errors pass through unchanged.
  if (!resumed) return resumed.error().code == run_host::kNotFound ? refused() : resumed.error();
  if (resumed->conversation_id != *conversation_id) return refused();
  if (!store::run_resumable(resumed->status)) return refused();
  return ok();
}

json::Value desktop_binding() {
  json::Object out;
  out["identity"] = nullptr;
  out["execution_mode"] = "desktop";
  return out;
}

// The context is copied into the return value while the catalog lock is still held. Without an MCP
// service the identity is empty, which `desktop_binding` turns into a null one.
json::Object catalog_context(const Subsystems& subsystems) {
  if (!subsystems.mcp) return json::Object{{"identity", ""}, {"mcp_generation", 0}};
  std::lock_guard guard(subsystems.mcp->catalog_lock);
  return subsystems.mcp->catalog.context().as_object();
}

json::Value desktop_binding(const json::Object& cloud_context) {
  json::Value out = desktop_binding();
  // `identity` is a view into this value, so it must stay a named local until the identity has
  // been copied into `out`.
  const json::Value context(cloud_context);
  const auto identity = context_identity(context);
  if (!identity.empty()) out.as_object()["identity"] = identity;
  return out;
}

namespace {

// A value that is no object, a missing member and a null member all count as absent.
const json::Value* present(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  return member != nullptr && !member->is_null() ? member : nullptr;
}

std::string_view identity_of(const json::Value& binding) {
  const auto* identity = present(binding, "identity");
  return identity != nullptr && identity->is_string() ? std::string_view(identity->get_string()) : std::string_view();
}

}  // namespace

std::string_view context_identity(const json::Value& cloud_context) { return identity_of(cloud_context); }

// The match is not symmetric. A stored identity "a" needs "a" offered, and an empty offer fails. A
// stored binding without an identity accepts whatever is offered, unless it names an agent or a
// business.
bool bindings_match(const json::Value& stored, const json::Value& offered) {
  const auto identity = identity_of(stored);
  if (!identity.empty()) return identity_of(offered) == identity;
  return present(stored, "agent_id") == nullptr && present(stored, "business_id") == nullptr;
}

// Both the submission's binding and the latest run's cloud context must match where they exist; a
// conversation with neither passes. A start asks this twice, among its first reads and again
// inside the write transaction, because the account may change in between.
Result<void> check_conversation_account(store::Store::Locked& store, std::string_view conversation_id,
                                        const json::Value& offered) {
  const auto refused = [] { return Error::coded("conversation_other_account", kOtherAccount); };
  KOVRA_TRY(const auto stored, store::submissions::binding(store.connection(), conversation_id));
  if (stored && !bindings_match(*stored, offered)) return refused();
  KOVRA_TRY(const auto context, store::latest_cloud_context(store.connection(), conversation_id));
  if (context && !bindings_match(*context, offered)) return refused();
  return ok();
}

}  // namespace kovra::runtime::session
