#pragma once
// Field tables of targets, needs and observe requests. Template-heavy: include from .cpp files
// only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/surface_observation_codecs.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::json {

// Object form with `kind` and `id` in either order, or the array [kind, id].
template <>
struct Codec<tools_common::surface::Target> : Record<tools_common::surface::Target> {
  using T = tools_common::surface::Target;
  static constexpr std::string_view name = "Target";
  static constexpr auto fields() { return std::make_tuple(required("kind", &T::kind), required("id", &T::id)); }
};

template <>
struct Codec<tools_common::surface::Need> : Record<tools_common::surface::Need> {
  using T = tools_common::surface::Need;
  static constexpr std::string_view name = "Need";
  static constexpr auto fields() {
    return std::make_tuple(required("target", &T::target), required("group", &T::group), required("label", &T::label));
  }
};

template <>
struct Codec<tools_common::surface::ObserveRequest> : Record<tools_common::surface::ObserveRequest> {
  using T = tools_common::surface::ObserveRequest;
  static constexpr std::string_view name = "ObserveRequest";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(defaulted("include", &T::include), omit_absent("window", &T::window),
                           omit_absent("find", &T::find), omit_absent("read", &T::read), omit_absent("more", &T::more),
                           omit_absent("region", &T::region));
  }
};

}  // namespace kovra::json
