#pragma once
// Carrying out one skill tool call of a run against the run's snapshot, exactly once per request:
// a repeated request with the same payload is answered from the stored result, one with another
// payload is refused.

#include <string_view>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::sqlite {

inline constexpr std::string_view kRequestPayloadChanged = "skill_request_payload_changed";
inline constexpr std::string_view kRunUnbound = "skill_run_unbound";
inline constexpr std::string_view kUnknownOperation = "skill_unknown_operation";

// Runs "skill_list", "skill_load", "skill_read" or "skill_unload" for the run under `request` and
// records the result. A load first checks the skill context it would give with `fit` (an empty
// check passes). A failure leaves no trace, so the same request may be tried again.
Result<json::Value> execute(Connection& db, std::string_view run, std::string_view request,
                            std::string_view operation, const json::Value& input, const FitCheck& fit);

}  // namespace kovra::agent_skills::sqlite
