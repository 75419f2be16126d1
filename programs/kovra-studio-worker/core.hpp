#pragma once
// The core inside the engine: loading it after our polyfill and with the prelude, reading the
// actions it declared, and calling one of them.

#include <string>
#include <string_view>

#include "engine.hpp"
#include "kovra/base/json.hpp"

namespace kovra::studio_worker {

// Evaluates the polyfill, defines the host object, then evaluates the core text and the prelude,
// each a strict global script.
EngineOutcome<std::monostate> load_core(Engine& engine, std::vector<HostMember> host, std::string_view core_text);

// The declared action records; the empty array when the core left none readable.
json::Value declared_actions(Engine& engine);

// Runs one action; the value is the JSON text of its result.
EngineOutcome<std::string> call_action(Engine& engine, std::string_view name, const json::Value& arguments,
                                       const json::Value& context);

}  // namespace kovra::studio_worker
