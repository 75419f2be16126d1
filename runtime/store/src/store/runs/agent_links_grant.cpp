// The last guard of a child agent's grant: whatever the engine computed, a child is never stored
// with more than the run that starts it may do. Each member of the child's permissions is held
// to the parent's: a lower or equal level, no switch the parent lacks, lists within the parent's,
// and folders inside the parent's.

#include <algorithm>

#include "store/runs/agent_links_grant.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using protocol::Permissions;

// Lexical containment with either separator; the grant check that confines access happens later,
// on the real files. This only refuses a folder that is plainly elsewhere.
bool path_within(std::string child, std::string parent) {
  std::replace(child.begin(), child.end(), '\\', '/');
  std::replace(parent.begin(), parent.end(), '\\', '/');
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  while (child.size() > 1 && child.back() == '/') child.pop_back();
  if (child == parent) return true;
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         (parent.back() == '/' || child[parent.size()] == '/');
}

bool folder_within(const std::optional<std::string>& child, const std::optional<std::string>& parent) {
  if (!child) return true;
  return parent && path_within(*child, *parent);
}

template <class T>
bool list_within(const std::vector<T>& child, const std::vector<T>& parent) {
  return std::all_of(child.begin(), child.end(),
                     [&](const T& item) { return std::find(parent.begin(), parent.end(), item) != parent.end(); });
}

bool switch_within(bool child, bool parent) { return !child || parent; }

// The first member in which the child may do more than the parent; empty when none.
std::string wider_member(const Permissions& child, const Permissions& parent) {
  if (child.mode > parent.mode) return "mode";
  if (child.shell > parent.shell) return "shell";
  if (!switch_within(child.network, parent.network)) return "network";
  if (!switch_within(child.desktop, parent.desktop)) return "desktop";
  if (!switch_within(child.keep_preview, parent.keep_preview)) return "keep_preview";
  if (!switch_within(child.temporary_input_source, parent.temporary_input_source)) return "temporary_input_source";
  if (!list_within(child.origins, parent.origins)) return "origins";
  if (!list_within(child.mcp_tools, parent.mcp_tools)) return "mcp_tools";
  if (!list_within(child.attachments, parent.attachments)) return "attachments";
  if (!folder_within(child.workspace, parent.workspace)) return "workspace";
  if (!folder_within(child.working_directory, parent.working_directory)) return "working_directory";
  return {};
}

}  // namespace

Result<void> grant_within(const json::Value& child, const json::Value& parent) {
  KOVRA_TRY(const auto mine, protocol::read_record<Permissions>(child));
  KOVRA_TRY(const auto theirs, protocol::read_record<Permissions>(parent));
  const std::string member = wider_member(mine, theirs);
  if (member.empty()) return ok();
  return Error::coded(kGrantWider, "The child agent's grant is wider than its parent's (" + member + ")");
}

}  // namespace kovra::runtime::store::agent_links
