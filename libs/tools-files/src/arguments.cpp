// Loose argument reading.

#include "kovra/tools_files/arguments.hpp"

namespace kovra::tools_files::arguments {

namespace {
// Looks up named values in JSON arguments and answers with nothing, not an error, when one is
// absent or of the wrong type.
const json::Value* member(const json::Value& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  return arguments.get_object().if_contains(name);
}
}  // namespace

// Both integer forms count, while -1, 7.0 and a quoted 7 give nothing.
std::optional<std::uint64_t> non_negative(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A key holding null still counts as present.
bool has(const json::Value& arguments, std::string_view name) { return member(arguments, name) != nullptr; }

// The pointer refers into the arguments and must not outlive them.
const json::String* string(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace kovra::tools_files::arguments
