#pragma once
// The evidence of what tools changed or ran in a conversation: finished `write`, `edit` and `exec`
// invocations, newest first, thirty to a page. Only reads; the caller holds the store mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::int64_t kToolResultsPage = 30;
inline constexpr std::size_t kCommandPreviewChars = 200;

// {items, next_cursor}: the invocations before `before` (a rowid); with `invocation_id`, that one
// invocation only.
Result<json::Object> tool_results(Store::Locked& store, std::string_view conversation_id, std::int64_t before,
                                  const std::optional<std::string>& invocation_id = std::nullopt);

// The first line of `command` that is not blank, trimmed and cut to 200 characters; none when
// every line is blank.
std::optional<std::string> command_preview(std::string_view command);

}  // namespace kovra::runtime::store
