#include "kovra/agent_types/context.hpp"

#include "kovra/agent_types/json_codecs.hpp"

namespace kovra::agent_types::context {

void ContextUsage::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

kovra::Result<std::size_t> Part::kind_of(std::string_view kind) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == kind) return i;
  }
  return json::unknown_variant(kind, kinds, json::Path{});
}

void Part::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

}  // namespace kovra::agent_types::context
