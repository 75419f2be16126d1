// The text of a value in an approval question.

#include "kovra/runtime/run_host/approval_text.hpp"

namespace kovra::runtime::run_host {

std::string readable_text(const json::Value& value) {
  if (!value.is_array() && !value.is_object()) return json::to_string(value);
  std::string text = json::to_pretty_string(value);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kovra::runtime::run_host
