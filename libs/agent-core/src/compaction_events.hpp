#pragma once
// Compaction's events as the compaction pass and the summary request journal them: through the
// adapter, with the event's kind named by a literal.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/agent_core/compaction_adapter.hpp"

namespace kovra::agent_core::compaction {

inline async::Task<Result<void>> emit(std::shared_ptr<Adapter> adapter, std::string_view kind, json::Object payload) {
  std::string name(kind);
  co_return co_await adapter->event(std::move(name), std::move(payload));
}

}  // namespace kovra::agent_core::compaction
