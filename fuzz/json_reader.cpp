// Any text either reads as a JSON value or gets the reader's error; a value that reads writes
// text that reads as an equal value and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kovra::json::parse(text);
  if (!value) return 0;
  std::string first = kovra::json::to_string(*value);
  auto again = kovra::json::parse(first);
  if (!again || *again != *value) std::abort();
  if (kovra::json::to_string(*again) != first) std::abort();
  return 0;
}
