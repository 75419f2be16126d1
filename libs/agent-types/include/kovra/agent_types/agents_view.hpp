#pragma once
// One-line summaries of texts, for agent cards and for titles of runs and conversations.

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::agent_types::agents_view {

// The first non-blank line of the text, white space collapsed; a longer one is cut at a word
// boundary where one is near and ends in "…". Callers pass 70 for titles and 240 for card lines.
std::string first_line(std::string_view text, std::size_t max_chars);

}  // namespace kovra::agent_types::agents_view
