#pragma once
// The params of `account.session`: the account the runtime acts for. A null identity signs out;
// the reader takes an absent one the same way, while the request check insists it be named.

#include <optional>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

struct AccountSession {
  std::optional<std::string> identity;

  static Result<AccountSession> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
