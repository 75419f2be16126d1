#pragma once
// A fresh run starts with its Studios' skills already loaded, so the model knows how to work with
// each Studio without first asking for the skill. Small skills only: each at most
// kPreloadSkillLimit bytes of instructions and kPreloadTotalLimit in all; a skill that does not
// fit is left for the model to load itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/agent_skills/records.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::session {

inline constexpr std::size_t kPreloadSkillLimit = 4096;
inline constexpr std::size_t kPreloadTotalLimit = 8192;

// The positions of `lengths` taken, in order: each one that fits on its own and still fits in
// what is left of the total; one that does not is skipped and the walk goes on.
std::vector<std::size_t> preload_budget(const std::vector<std::size_t>& lengths);

// The activity title for the skills of `source`: "Đã nạp kỹ năng của " and the name its Studio has
// in the run's `studios` (else "Studio") for a Studio's own source, "Đã nạp kỹ năng tạo Studio" for
// any other.
std::string preload_label(std::string_view source, const json::Value& studios);

// One source whose skills were loaded: the activity title and the skills' names in catalog order.
struct PreloadedSkills {
  std::string label;
  std::vector<std::string> names;
};

struct PreloadCandidate {
  agent_skills::SkillDescriptor descriptor;
  std::size_t length = 0;
};

// The run's Studios and the candidates with their instruction lengths, in catalog order; read
// under one hold of the store, so the list and the snapshots agree.
struct PreloadPlan {
  json::Value studios;
  std::vector<PreloadCandidate> candidates;
};

Result<PreloadPlan> read_preload_plan(store::Store::Locked& store, std::string_view run_id);

// Loads the run's Studio skills (and the Studio-creation skills) that fit the budget, each through
// the skill load a model's call takes, under the request id "studio-preload:" and the skill id, so
// a repeated preload repeats the same request. A failed load is logged and skipped. Sources in
// ascending byte order. A plan the caller read in a job of its own is used as it was read; without
// one it is read first.
async::Task<Result<std::vector<PreloadedSkills>>> preload_studio_skills(
    std::shared_ptr<services::RuntimeServices> services, std::string run_id,
    std::optional<Result<PreloadPlan>> plan = std::nullopt);

}  // namespace kovra::runtime::session
