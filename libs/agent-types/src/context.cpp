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

std::string Part::compact_text() const {
  std::string out = json::to_text(*this);
  memo_.set_size(out.size() + 1);
  return out;
}

std::uint64_t Part::compact_size() const {
  if (const std::uint64_t kept = memo_.size(); kept != 0) return kept - 1;
  json::CountingSink sink;
  to_json(sink);
  memo_.set_size(sink.count() + 1);
  return sink.count();
}

}  // namespace kovra::agent_types::context
