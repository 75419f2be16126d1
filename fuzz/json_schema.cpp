// The input is a schema, a line feed, then an instance. Any schema either compiles or gets
// "invalid_schema"; a compiled schema answers every instance, and the yes-or-no check agrees with
// the collecting walk, capped or not.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  auto schema_text = kovra::json::parse(input.substr(0, split));
  auto instance = kovra::json::parse(input.substr(split + 1));
  if (!schema_text || !instance) return 0;
  // Every other document a reference names is the schema itself, so that remote documents get
  // the same arbitrary content.
  const kovra::json_schema::DocumentResolver resolver = [&](std::string_view) { return std::optional(*schema_text); };
  auto schema = kovra::json_schema::Schema::compile(*schema_text, resolver);
  if (!schema) {
    if (schema.error().code != "invalid_schema") std::abort();
    return 0;
  }
  const bool valid = schema->is_valid(*instance);
  if (schema->validate(*instance).empty() != valid) std::abort();
  if (schema->validate(*instance, 1).empty() != valid) std::abort();
  return 0;
}
