#pragma once
// How the host functions read their arguments: each is one JSON text, and a text that does not
// parse (an argument the caller left out arrives as the empty text) counts as null.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::studio_worker_host {

inline json::Value arg_value(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

// The argument's string, or the empty text for any other value.
inline std::string arg_string(std::string_view text) {
  const json::Value value = arg_value(text);
  if (!value.is_string()) return {};
  return std::string(value.get_string());
}

// The host's answer for a value: the empty text stands for null ("no value").
inline std::string answer_text(const json::Value& value) {
  if (value.is_null()) return {};
  return json::to_string(value);
}

}  // namespace kovra::studio_worker_host
