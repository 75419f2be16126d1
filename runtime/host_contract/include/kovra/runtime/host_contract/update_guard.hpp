#pragma once
// The params of `updates.guard`: one operation named by its "operation" member.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

struct UpdateGuard {
  enum class Operation { status, prepare, release, policy };
  Operation operation = Operation::status;
  bool required = false;  // the policy's value

  static Result<UpdateGuard> from_value(const json::Value& params);
};


}  // namespace kovra::runtime::host_contract
