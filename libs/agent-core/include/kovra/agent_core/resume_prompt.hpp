#pragma once
// The whole prompt of a run that continues an earlier one from its journal: a helper's run taken
// up after a restart, and a run the person resumes.

#include <string_view>

namespace kovra::agent_core {

inline constexpr std::string_view kResumePrompt =
    "Continue the previous task from the journal. Verify uncertain effects before taking further action.";

}  // namespace kovra::agent_core
