// Until the trial run is built, a core under check is reported as not tried: the "core" stage gets
// a problem, never a pass, so no check passes a core that did not run.

#include "kovra/runtime/drafts/check_core.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kTrialRunMissing = "Bản dựng này chưa chạy thử được lõi Studio.";

async::Task<std::optional<std::vector<tools_mcp::CatalogTool>>> check_core(CoreCheckInputs inputs,
                                                                           ValidationReport& report) {
  (void)inputs;
  report.problem(kCoreStage, std::string(kTrialRunMissing));
  co_return std::nullopt;
}

}  // namespace kovra::runtime::drafts
