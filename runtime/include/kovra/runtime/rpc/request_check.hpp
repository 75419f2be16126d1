#pragma once
// The check of a parsed request before anything reads its params: the id's length, a known
// method, and params of the method's shape.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::rpc {

inline constexpr std::string_view kRequestCheckFailed = "Thông tin gửi tới runtime chưa hợp lệ.";

// Fails with kRequestCheckFailed. Until the desktop protocol's schema is compiled in, the shape of
// a desktop method's params is left to its params reader: the check holds them to an object.
Result<void> check_request(const RpcRequest& request);

}  // namespace kovra::runtime::rpc
