#pragma once
// JSON codecs of the input image, tool image and grant records, for the journals and stores that
// write them inside their own records. Template-heavy: include from .cpp files only.

#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::InputImage> : Record<agent_types::InputImage> {
  using T = agent_types::InputImage;
  static constexpr std::string_view name = "InputImage";
  static constexpr auto fields() {
    return std::make_tuple(required("mime", &T::mime), required("sha256", &T::sha256));
  }
};

template <>
struct Codec<agent_types::ToolImage> : Record<agent_types::ToolImage> {
  using T = agent_types::ToolImage;
  static constexpr std::string_view name = "ToolImage";
  static constexpr auto fields() {
    return std::make_tuple(required("mime", &T::mime), required("data", &T::data));
  }
};

template <>
struct Codec<agent_types::Grant> : Record<agent_types::Grant> {
  using T = agent_types::Grant;
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields() {
    return std::make_tuple(required("revision", &T::revision), required("principal", &T::principal),
                           required("scope", &T::scope));
  }
};

}  // namespace kovra::json
