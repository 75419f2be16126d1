#pragma once
// The log record written for each served request: never its params, which may carry secrets.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra::runtime::rpc {

// info {"event":"request","id","method","elapsed_ms"} on success; warn with `code` on failure.
void log_request_outcome(std::string_view id, std::string_view method, std::uint64_t elapsed_ms,
                         std::optional<std::string_view> code);

}  // namespace kovra::runtime::rpc
