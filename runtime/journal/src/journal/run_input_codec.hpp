#pragma once
// The written form of a run input, the bytes a begun run's fingerprint is taken from: the members
// in declaration order, the flags and lists left out while they hold their defaults. Template-heavy:
// include from .cpp files only.

#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/run_input_codecs.hpp"
#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::RunInput> : Record<agent_types::RunInput> {
  using T = agent_types::RunInput;
  static constexpr std::string_view name = "RunInput";
  static constexpr auto fields() {
    return std::make_tuple(
        optional("resume_run_id", &T::resume_run_id), required("request_id", &T::request_id),
        required("session_id", &T::session_id), required("prompt", &T::prompt), required("settings", &T::settings),
        required("system", &T::system), required("grant", &T::grant),
        defaulted("park_reviews", &T::park_reviews).skip_when(+[](const bool& v) { return !v; }),
        defaulted("images", &T::images).skip_when(+[](const std::vector<agent_types::InputImage>& v) {
          return v.empty();
        }),
        defaulted("facts", &T::facts).skip_when(+[](const std::string& v) { return v.empty(); }),
        defaulted("may_end_silently", &T::may_end_silently).skip_when(+[](const bool& v) { return !v; }));
  }
};

}  // namespace kovra::json
