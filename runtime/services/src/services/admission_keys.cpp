// Admission keys of tool calls.

#include "kovra/runtime/services/admission_keys.hpp"

#include <algorithm>

#include "kovra/agent_core/resources.hpp"

namespace kovra::runtime::services {

namespace {

// Turns a tool spec and a permission grant into the keys the call is admitted under. Desktop and
// browser tools get one key straight from their family; the other families go through their
// resource domains, which map here to at most one key each.
std::optional<AdmissionKey> key_of_domain(std::string_view domain, const protocol::Permissions& grant) {
  // Both domains share one key: without a workspace in the grant its text is "project:host".
  if (domain == "files" || domain == "process") return AdmissionKey::project(grant.workspace.value_or("host"));
  if (domain == "computer" || domain == "graphical") return AdmissionKey::display();
  if (domain == "browser_isolated") return AdmissionKey::browser(std::string(kDedicatedProfile));
  return std::nullopt;
}

}  // namespace

std::string AdmissionKey::text() const {
  switch (kind) {
    case Kind::display: return "display";
    case Kind::browser: return "browser:" + name;
    case Kind::project: return "project:" + name;
  }
  return {};
}

std::vector<AdmissionKey> admission_keys(bool browser_extension, const tools::ToolSpec& spec,
                                         const protocol::Permissions& grant) {
  using tools::ToolFamily;
  switch (spec.family) {
    case ToolFamily::DesktopObserve:
    case ToolFamily::DesktopAction:
      return {AdmissionKey::display()};
    case ToolFamily::BrowserObserve:
    case ToolFamily::BrowserAction:
      // With the extension, a browser call gets the same key as a desktop call.
      return {browser_extension ? AdmissionKey::display() : AdmissionKey::browser(std::string(kDedicatedProfile))};
    default:
      break;
  }
  std::vector<AdmissionKey> keys;
  for (const auto& domain : agent_core::resources::domains(spec.definition())) {
    auto key = key_of_domain(domain, grant);
    // A tool with both "files" and "process" yields one project key, not two.
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(std::move(*key));
  }
  // Sorted, so the order of the domains does not change the list.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace kovra::runtime::services
