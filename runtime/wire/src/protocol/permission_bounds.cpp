// Comparing asked permissions with the hosting grant. Both sides are compared in their effective
// form, so a full-access grant admits any workspace, shell and origin, while `keep_preview` and the
// MCP tools stay bound whatever the mode.

#include "kovra/runtime/protocol/permission_bounds.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::protocol {
namespace {

bool lists_within(const std::vector<std::string>& granted, const std::vector<std::string>& asked) {
  if (asked.empty()) return true;
  if (granted.empty()) return false;
  return std::all_of(asked.begin(), asked.end(), [&granted](const std::string& one) {
    return std::find(granted.begin(), granted.end(), one) != granted.end();
  });
}

bool grant_flags_within(const Permissions& asked, const Permissions& grant) {
  const auto within = [](bool a, bool g) { return !a || g; };
  return within(asked.desktop, grant.desktop) && within(asked.network, grant.network) &&
         within(asked.temporary_input_source, grant.temporary_input_source) &&
         within(asked.keep_preview, grant.keep_preview);
}

// Shell, workspace and origins bind only a grant that is not full access.
bool grant_scope_within(const Permissions& asked, const Permissions& grant) {
  if (grant.mode == PermissionMode::full_access) return true;
  if (asked.shell != ShellAccess::disabled && asked.shell != grant.shell) return false;
  if (asked.workspace && (!grant.workspace || *grant.workspace != *asked.workspace)) return false;
  return lists_within(grant.origins, asked.origins);
}

}  // namespace

Result<json::Object> permissions_within(const json::Value& asked, const json::Value& grant) {
  auto asked_record = read_record<Permissions>(asked);
  if (!asked_record) return std::move(asked_record).error();
  auto grant_record = read_record<Permissions>(grant);
  if (!grant_record) return std::move(grant_record).error();
  if (auto valid = asked_record->validate(); !valid) return std::move(valid).error();
  if (auto valid = grant_record->validate(); !valid) return std::move(valid).error();

  const Permissions a = asked_record->effective();
  const Permissions g = grant_record->effective();
  const bool within = static_cast<int>(a.mode) <= static_cast<int>(g.mode) && grant_flags_within(a, g) &&
                      grant_scope_within(a, g) && lists_within(g.mcp_tools, a.mcp_tools);
  if (!within) return Error::coded(kGrantExceeded);
  if (!a.attachments.empty()) return Error::coded(kAttachmentRequiresImport);
  auto written = record_value(a);
  return std::move(written.as_object());
}

}  // namespace kovra::runtime::protocol
