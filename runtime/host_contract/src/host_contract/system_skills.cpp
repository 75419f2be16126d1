// Reading `skills.system` params.

#include "kovra/runtime/host_contract/system_skills.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

// Reads params whose one allowed and mandatory key is `skills`: an empty object fails for the
// missing field, and a second, undeclared key is refused. SystemSkills::from_value applies this
// table through json::read_value and passes its Result on unchanged.
template <>
struct Codec<runtime::host_contract::SystemSkills> : Record<runtime::host_contract::SystemSkills> {
  using T = runtime::host_contract::SystemSkills;
  static constexpr std::string_view name = "SystemSkills";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("skills", &T::skills)); }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<SystemSkills> SystemSkills::from_value(const json::Value& params) {
  return json::read_value<SystemSkills>(params);
}

}  // namespace kovra::runtime::host_contract
