#pragma once
// JSON codec of Summary, for the checkpoint records that embed it. Template-heavy: include from
// .cpp files only.

#include "kovra/agent_types/summary.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::Summary> : Record<agent_types::Summary> {
  using T = agent_types::Summary;
  static constexpr std::string_view name = "Summary";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("goal", &T::goal),
                           required("constraints_and_decisions", &T::constraints_and_decisions),
                           required("completed", &T::completed),
                           required("in_progress_and_blocked", &T::in_progress_and_blocked),
                           required("next_steps", &T::next_steps), required("resources", &T::resources),
                           required("exact_details_and_refs", &T::exact_details_and_refs));
  }
};

}  // namespace kovra::json
