// The lent tools.

#include "kovra/runtime/device_tools/lent_tools.hpp"

#include "kovra/runtime/run_host/run_back_ends.hpp"

namespace kovra::runtime::device_tools {

bool lends_family(tools::ToolFamily family, Lending lending) {
  switch (family) {
    case tools::ToolFamily::Files:
    case tools::ToolFamily::Process: return true;
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: return lending.browser;
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction: return lending.computer;
    default: return false;
  }
}

Result<std::vector<tools::ToolSpec>> lent_specs(const protocol::Permissions& effective, Lending lending) {
  KOVRA_TRY(auto all, run_host::catalogue_specs(effective, {}, lending.computer));
  std::vector<tools::ToolSpec> lent;
  for (auto& spec : all) {
    if (lends_family(spec.family, lending)) lent.push_back(std::move(spec));
  }
  return lent;
}

}  // namespace kovra::runtime::device_tools
