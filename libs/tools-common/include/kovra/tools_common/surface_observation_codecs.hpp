#pragma once
// Field tables of the observation records. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/surface_observation.hpp"

namespace kovra::json {

namespace surface_detail {
inline bool no_text(const std::string& s) { return s.empty(); }
inline bool not_set(const bool& b) { return !b; }
template <class V>
bool none_listed(const std::vector<V>& v) {
  return v.empty();
}
}  // namespace surface_detail

// Members of other names are passed over; the array form reads by position.
template <>
struct Codec<tools_common::surface::Rect> : Record<tools_common::surface::Rect> {
  using T = tools_common::surface::Rect;
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields() {
    return std::make_tuple(required("x", &T::x), required("y", &T::y), required("width", &T::width),
                           required("height", &T::height));
  }
};

template <>
struct Codec<tools_common::surface::Size> : Record<tools_common::surface::Size> {
  using T = tools_common::surface::Size;
  static constexpr std::string_view name = "Size";
  static constexpr auto fields() {
    return std::make_tuple(required("width", &T::width), required("height", &T::height));
  }
};

template <>
struct Codec<tools_common::surface::Window> : Record<tools_common::surface::Window> {
  using T = tools_common::surface::Window;
  static constexpr std::string_view name = "Window";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("title", &T::title),
                           defaulted("app", &T::app).skip_when(surface_detail::no_text), omit_absent("url", &T::url),
                           defaulted("focused", &T::focused).skip_when(surface_detail::not_set),
                           omit_absent("bounds", &T::bounds));
  }
};

template <>
struct Codec<tools_common::surface::Control> : Record<tools_common::surface::Control> {
  using T = tools_common::surface::Control;
  static constexpr std::string_view name = "Control";
  static constexpr auto fields() {
    return std::make_tuple(
        required("id", &T::id), required("role", &T::role),
        defaulted("name", &T::name).skip_when(surface_detail::no_text), omit_absent("value", &T::value),
        defaulted("text_truncated", &T::text_truncated).skip_when(surface_detail::not_set),
        defaulted("states", &T::states).skip_when(surface_detail::none_listed),
        defaulted("steps", &T::steps).skip_when(surface_detail::none_listed), omit_absent("bounds", &T::bounds),
        defaulted("password", &T::password).skip_when(surface_detail::not_set));
  }
};

template <>
struct Codec<tools_common::surface::Observation> : Record<tools_common::surface::Observation> {
  using T = tools_common::surface::Observation;
  static constexpr std::string_view name = "Observation";
  static constexpr auto fields() {
    return std::make_tuple(required("screen", &T::screen), required("windows", &T::windows),
                           defaulted("controls", &T::controls).skip_when(surface_detail::none_listed),
                           omit_absent("more", &T::more), omit_absent("text", &T::text),
                           defaulted("notes", &T::notes).skip_when(surface_detail::none_listed),
                           defaulted("appeared", &T::appeared).skip_when(surface_detail::none_listed));
  }
};

}  // namespace kovra::json
