/*
 * Maps each kind of ModelEvent to the JSON members it is written to and read from, by specialising
 * the codec template in kovra::json. The member functions at the end hold no logic of their own:
 * each one hands over to a generic json helper, which picks up the specialization by type. The
 * specialization therefore has to stand before them, ahead of the first use that would instantiate
 * it.
 */
#include "kovra/agent_core/ports_model.hpp"

#include "kovra/agent_types/hosted_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_core::ports::ModelEvent> : TaggedUnion<agent_core::ports::ModelEvent> {
  using ModelEvent = agent_core::ports::ModelEvent;
  static constexpr std::string_view name = "ModelEvent";
  // One tag for each fields overload below, in the same order. The size is explicit, so a missing
  // entry would compile and leave an empty tag.
  static constexpr std::array<std::string_view, 6> alternatives = {
      "TextDelta", "HostedActivity", "Citation", "ResponseAudit", "ToolDelta", "ResponseIdentity"};
  // The pointer is unnamed and never read: its type alone selects the overload, so no event has to
  // exist.
  static constexpr auto fields(const ModelEvent::TextDelta*) {
    return std::make_tuple(required("text", &ModelEvent::TextDelta::text));
  }
  static constexpr auto fields(const ModelEvent::HostedActivity*) {
    return std::make_tuple(required("activity", &ModelEvent::HostedActivity::activity));
  }
  static constexpr auto fields(const ModelEvent::Citation*) {
    return std::make_tuple(required("citation", &ModelEvent::Citation::citation));
  }
  static constexpr auto fields(const ModelEvent::ResponseAudit*) {
    using A = ModelEvent::ResponseAudit;
    return std::make_tuple(required("provider", &A::provider), required("transcript", &A::transcript));
  }
  static constexpr auto fields(const ModelEvent::ToolDelta*) {
    using A = ModelEvent::ToolDelta;
    return std::make_tuple(required("index", &A::index), required("data", &A::data));
  }
  static constexpr auto fields(const ModelEvent::ResponseIdentity*) {
    using A = ModelEvent::ResponseIdentity;
    return std::make_tuple(required("provider", &A::provider), required("response_id", &A::response_id));
  }
};

}  // namespace kovra::json

namespace kovra::agent_core::ports {

Result<ModelEvent> ModelEvent::from_json(std::string_view text) { return json::read_text<ModelEvent>(text); }

Result<ModelEvent> ModelEvent::from_value(const json::Value& value) { return json::read_value<ModelEvent>(value); }

void ModelEvent::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

std::string ModelEvent::to_json() const { return json::to_text(*this); }

json::Value ModelEvent::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_core::ports
