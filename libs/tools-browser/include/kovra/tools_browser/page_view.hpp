#pragma once
// The page view: a back end's page snapshot turned into the bounded record the model reads (the
// page's address and title, tabs, texts that appeared, a text search, one line per control, a
// piece of the page text and a cursor for the next page), and that cursor read back.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kovra/base/json.hpp"

namespace kovra::tools_browser::view {

inline constexpr std::string_view kFrameNote =
    "Part of the page is in a frame this browser cannot read; a screenshot shows it.";

// The record for `snapshot` built for about `budget` bytes of JSON text (a target: the minimum
// shares and the first control line are always granted).
json::Value page_value(const json::Value& snapshot, std::uint64_t budget);

// Bytes of the compact JSON text of `value`.
std::uint64_t size(const json::Value& value);

// The element offset and the text offset of a cursor "E:T".
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cursor(std::string_view text);

// A snapshot member read as a non-negative integer.
std::optional<std::uint64_t> natural(const json::Value* value);

// The first `count` characters of `text`, "…" appended when cut, as a JSON string literal.
std::string clip_quote(std::string_view text, std::size_t count);

}  // namespace kovra::tools_browser::view
