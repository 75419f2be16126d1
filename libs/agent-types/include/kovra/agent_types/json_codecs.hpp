#pragma once
// JSON codecs of the shared record types, for records of other modules that hold them.
// Template-heavy: include from .cpp files only.

#include "kovra/agent_types/context.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::context::ContextUsage> : Record<agent_types::context::ContextUsage> {
  using T = agent_types::context::ContextUsage;
  static constexpr std::string_view name = "ContextUsage";
  static constexpr auto fields() {
    return std::make_tuple(required("version", &T::version), required("basis", &T::basis),
                           required("prefix_hash", &T::prefix_hash),
                           required("message_count", &T::message_count),
                           required("input_tokens", &T::input_tokens),
                           required("output_tokens", &T::output_tokens),
                           defaulted("projected_image_refs", &T::projected_image_refs),
                           omit_absent("evidence_hash", &T::evidence_hash));
  }
};

template <>
struct Codec<agent_types::context::Part> {
  static constexpr std::string_view expected = "internally tagged enum Part";
  static Result<void> read(Node& n, agent_types::context::Part& out, const Path& at);
  static void write(Writer& w, const agent_types::context::Part& v);
  static Value to_value(const agent_types::context::Part& v);
};

template <>
struct Codec<agent_types::context::Message> : Record<agent_types::context::Message> {
  using T = agent_types::context::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields() {
    return std::make_tuple(required("role", &T::role), optional("provider", &T::provider),
                           required("parts", &T::parts),
                           omit_absent("context_usage", &T::context_usage),
                           omit_absent("observation_for", &T::observation_for));
  }
};

}  // namespace kovra::json
