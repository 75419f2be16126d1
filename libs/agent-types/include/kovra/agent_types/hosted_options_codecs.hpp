#pragma once
// JSON codecs of the hosted tool options, for records of other modules that hold them.
// Template-heavy: include from .cpp files only.

#include "kovra/agent_types/hosted_options.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::hosted::WebSearchOptions> : Record<agent_types::hosted::WebSearchOptions> {
  using T = agent_types::hosted::WebSearchOptions;
  static constexpr std::string_view name = "WebSearchOptions";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(defaulted("allowed_domains", &T::allowed_domains),
                           defaulted("blocked_domains", &T::blocked_domains),
                           optional("max_uses", &T::max_uses));
  }
};

template <>
struct Codec<agent_types::hosted::ImageGenerationOptions> : Record<agent_types::hosted::ImageGenerationOptions> {
  using T = agent_types::hosted::ImageGenerationOptions;
  static constexpr std::string_view name = "ImageGenerationOptions";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("model", &T::model), defaulted("size", &T::size),
                           defaulted("quality", &T::quality), defaulted("output_format", &T::output_format),
                           omit_absent("background", &T::background), defaulted("action", &T::action));
  }
};

}  // namespace kovra::json
