#pragma once
// The log record written for each served request: never its params, which may carry secrets.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/runtime/protocol/schema.hpp"

namespace kovra::runtime::rpc {

// info {"event":"request","id","method","elapsed_ms"} on success; warn with `code` on failure. The
// id and the method are cut to 256 characters.
void log_request_outcome(std::string_view id, std::string_view method, std::uint64_t elapsed_ms,
                         std::optional<std::string_view> code);

// warn {"event":"request_invalid","id","method","at","keyword"[,"member"]}: where a request the
// schema refused breaks it (protocol::Refusal), written after its "request" record. It names
// places and member names, never a value; each text is cut to 256 characters.
void log_refusal(std::string_view id, std::string_view method, const protocol::Refusal& refusal);

}  // namespace kovra::runtime::rpc
