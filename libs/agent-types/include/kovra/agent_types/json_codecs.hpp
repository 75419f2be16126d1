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
struct Codec<agent_types::context::Part> : TaggedUnion<agent_types::context::Part> {
  using Part = agent_types::context::Part;
  static constexpr std::string_view name = "Part";
  static constexpr std::array<std::string_view, 7> alternatives = {
      "Text", "Image", "ImageAttachment", "ImageReference", "Call", "Result", "Provider"};
  static constexpr auto fields(const Part::Text*) { return std::make_tuple(required("text", &Part::Text::text)); }
  static constexpr auto fields(const Part::Image*) {
    return std::make_tuple(required("mime", &Part::Image::mime), required("data", &Part::Image::data));
  }
  static constexpr auto fields(const Part::ImageAttachment*) {
    using A = Part::ImageAttachment;
    return std::make_tuple(required("mime", &A::mime), required("sha256", &A::sha256),
                           required("blob_id", &A::blob_id));
  }
  static constexpr auto fields(const Part::ImageReference*) {
    using A = Part::ImageReference;
    return std::make_tuple(required("mime", &A::mime), required("sha256", &A::sha256));
  }
  static constexpr auto fields(const Part::Call*) {
    using A = Part::Call;
    return std::make_tuple(required("id", &A::id), required("name", &A::name), required("args", &A::args),
                           optional("signature", &A::signature));
  }
  static constexpr auto fields(const Part::Result*) {
    using A = Part::Result;
    return std::make_tuple(required("id", &A::id), required("value", &A::value));
  }
  static constexpr auto fields(const Part::Provider*) {
    using A = Part::Provider;
    return std::make_tuple(required("provider", &A::provider), required("value", &A::value));
  }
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
