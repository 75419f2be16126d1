#pragma once
// The check of a parsed request before anything reads its params: the id's length, a known
// method, and params of the method's shape. Desktop methods are judged by the desktop protocol
// schema (compiled on the first desktop request), host methods by the host contract schema
// (compiled on the first host request).

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::rpc {

inline constexpr std::string_view kRequestCheckFailed = kInvalidRequestMessage;

// Fails with kRequestCheckFailed.
Result<void> check_request(const RpcRequest& request);

}  // namespace kovra::runtime::rpc
