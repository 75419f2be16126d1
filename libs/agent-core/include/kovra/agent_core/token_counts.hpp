#pragma once
// Token counts remembered across requests. Every model request of a conversation counts the same
// history, original requests and tool results again; the count of a text under an encoding never
// changes, so it is counted once and looked up afterwards. Safe for concurrent use; the memory it
// keeps is bounded and dropped as a whole when the bound is reached.

#include <cstdint>
#include <string_view>

namespace kovra::tokenizer {
class Encoding;
}

namespace kovra::agent_core::budget {

std::uint64_t counted(const tokenizer::Encoding& encoding, std::string_view text);

// The number, from 1 to 255, that names counting by `encoding` (by four characters per token
// when null) wherever a count is kept with the data it counts; 0 once every number is taken.
std::uint8_t counting_rule(const tokenizer::Encoding* encoding);

}  // namespace kovra::agent_core::budget
