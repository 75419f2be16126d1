#pragma once
// Replies made of a few named members: {"saved": true}, {"stopped": true, "status": "cancelled"}.
// g++ 12 miscompiles a braced initializer list inside a co_await or co_return expression, so a
// coroutine builds such a reply into a named local first and returns that.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "kovra/base/json.hpp"

namespace kovra::runtime::transport {

json::Value flag_reply(std::string_view name, json::Value value);
json::Value flag_reply(std::initializer_list<std::pair<std::string_view, json::Value>> members);

}  // namespace kovra::runtime::transport
