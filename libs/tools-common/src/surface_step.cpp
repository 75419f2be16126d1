// Reading and writing steps and batches through their field tables.

#include "kovra/tools_common/surface_step.hpp"

#include "kovra/tools_common/surface_step_codecs.hpp"

namespace kovra::tools_common::surface {

Result<Step> decode_step(const json::Value& value) { return json::read_value<Step>(value); }

Result<Batch> decode_batch(const json::Value& value) { return json::read_value<Batch>(value); }

json::Value encode_step(const Step& step) { return json::to_json_value(step); }

}  // namespace kovra::tools_common::surface
