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

}  // namespace kovra::agent_core::budget
