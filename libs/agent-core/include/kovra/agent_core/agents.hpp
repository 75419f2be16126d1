#pragma once
// The child-agent registry: one per journal object in the process, shared by every agent built over
// that journal and by the run controls they make. The drivers of child agents and their
// bookkeeping live here.

namespace kovra::agent_core::agents {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
};

}  // namespace kovra::agent_core::agents
