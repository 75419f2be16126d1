#pragma once
// JSON codec of Settings, for records of other modules that hold it (run inputs, run
// configurations). Template-heavy: include from .cpp files only.

#include "kovra/agent_types/hosted_options_codecs.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::settings::Settings> : Record<agent_types::settings::Settings> {
  using T = agent_types::settings::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(optional("reasoning_effort", &T::reasoning_effort),
                           omit_absent("web_search", &T::web_search),
                           omit_absent("image_generation", &T::image_generation),
                           required("provider", &T::provider), required("model", &T::model),
                           required("locale", &T::locale),
                           defaulted("max_iterations", &T::max_iterations)
                               .skip_when(+[](const std::uint32_t& v) { return v == 0; }),
                           optional("context_window", &T::context_window),
                           optional("minimum_context_window", &T::minimum_context_window),
                           defaulted("max_output_tokens", &T::max_output_tokens),
                           defaulted("supports_tools", &T::supports_tools),
                           defaulted("supports_vision", &T::supports_vision),
                           omit_absent("provider_account", &T::provider_account));
  }
};

}  // namespace kovra::json
