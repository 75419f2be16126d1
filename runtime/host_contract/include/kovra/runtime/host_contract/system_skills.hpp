#pragma once
// The params of `skills.system`: the product's own skills as main received them (from the skill
// service, or the copy shipped with the app). Neither the reader nor the request check looks
// inside an item: the skills service reads, validates and installs each one.

#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

struct SystemSkills {
  std::vector<json::Value> skills;

  static Result<SystemSkills> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
