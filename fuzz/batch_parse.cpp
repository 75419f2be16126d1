// Any text read as a model's batch for either action tool ends in a batch or in one problem line;
// every step of an accepted batch writes back to JSON that reads as the same step; and the text
// itself, read as a web address or a key chord, never crashes the readers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_parse.hpp"
#include "kovra/tools_common/surface_text.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace surface = kovra::tools_common::surface;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kovra::tools_common::web::parse(text);
  (void)surface::parse_keys(text);
  auto value = kovra::json::parse(text);
  if (!value) return 0;
  for (bool browser : {true, false}) {
    kovra::json::Value arguments = *value;  // normalised in place by the reading
    auto batch = surface::parse_for(arguments, browser);
    if (!batch) continue;
    if (batch->steps.empty() || batch->steps.size() > surface::kMaxBatchSteps) std::abort();
    for (const auto& step : batch->steps) {
      auto again = surface::decode_step(surface::encode_step(step));
      if (!again || !(*again == step)) std::abort();
      (void)surface::label_with(step, {});
    }
  }
  return 0;
}
