// Writing observations and reading the one record of them that comes back, the rectangle.

#include "kovra/tools_common/surface_observation.hpp"

#include "kovra/tools_common/surface_observation_codecs.hpp"

namespace kovra::tools_common::surface {

Result<Rect> decode_rect(const json::Value& value) { return json::read_value<Rect>(value); }

json::Value encode_rect(const Rect& rect) { return json::to_json_value(rect); }

json::Value encode_window(const Window& window) { return json::to_json_value(window); }

json::Value encode_observation(const Observation& observation) { return json::to_json_value(observation); }

}  // namespace kovra::tools_common::surface
