#pragma once
// How a value is written for the person in an approval question: scalars in their JSON text,
// arrays and objects as JSON indented by two spaces, without a final line break.

#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::run_host {

std::string readable_text(const json::Value& value);

}  // namespace kovra::runtime::run_host
