#pragma once
// Reply headers: the helper writes each as compact JSON with every object's members in ascending
// byte order, one line feed, then the raw bytes. The runtime's side writes payload commands and
// reads header lines under the line limit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_wire/byte_stream.hpp"

namespace kovra::capture_wire {

// Compact JSON of a value, every object's members sorted by key bytes.
std::string sorted_text(const json::Value& value);

// Writes one reply and flushes it; over kMaxRawBytes of raw bytes nothing is written and the
// result is "Frame exceeds transport limit".
Result<void> write_reply(ByteSink& out, const json::Object& header, std::span<const std::uint8_t> raw = {});

// The code of an input refusal whose key the keyboard layout in use does not have: the runtime
// words that one for the model itself.
inline constexpr std::string_view kKeyNotInLayout = "key_not_in_layout";

// The greeting the helper writes before it reads anything.
json::Object hello_header();
inline constexpr std::string_view kHelloLine =
    R"({"bytes":0,"driver":"screen-capture-kit","event_protocol":true,"semantic_protocol":true,"version":12})";

// The bytes of a payload command: the byte, the length (big-endian) and the JSON; a JSON text
// over the payload limit is refused with "AX request is too large".
Result<std::string> payload_command(char byte, std::string_view json_text);
// V and its 4-byte display index.
std::string frame_command(std::uint32_t index);

// One header line, parsed. A line that is empty, at end of input, over the line limit or not
// ended by a line feed is "Capture helper closed or returned an invalid header".
Result<json::Value> read_header(ByteSource& in);

}  // namespace kovra::capture_wire
