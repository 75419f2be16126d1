#pragma once
// The engine's own tools as a real agent registers them: the two history tools, which show every
// stored message in its model-safe form, and the four skill tools of the skills library, each
// checked against the skill budget its run admitted.

#include "kovra/agent_core/engine.hpp"

namespace kovra::agent_core::engine {

BuiltinTools builtin_tools();

}  // namespace kovra::agent_core::engine
