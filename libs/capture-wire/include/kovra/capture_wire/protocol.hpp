#pragma once
// The capture pipe: the command bytes the runtime writes to the capture helper, and the limits
// both sides keep. One command is outstanding at a time; every reply is one header line (a JSON
// object) followed by the raw bytes its "bytes" member counts.

#include <cstddef>
#include <cstdint>

namespace kovra::capture_wire {

namespace command {
inline constexpr char connect = 'C';
inline constexpr char frame = 'V';
inline constexpr char current_frame = 'F';
inline constexpr char snapshot = 'S';
inline constexpr char semantic_snapshot = 'W';
inline constexpr char semantic_page = 'T';
inline constexpr char refresh_targets = 'R';
inline constexpr char read_text = 'E';
inline constexpr char act = 'A';
inline constexpr char preflight_operation = 'P';
inline constexpr char dispatch_input = 'D';
inline constexpr char preflight_input = 'I';
inline constexpr char quit = 'Q';
}  // namespace command

// A payload's length field: 1 to this many bytes, both ends included.
inline constexpr std::uint32_t kMaxPayload = 65536;
// Raw bytes after one reply header; the largest frame (4096 x 4096 RGBA) is exactly this.
inline constexpr std::uint64_t kMaxRawBytes = 67108864;
// A header line, its line feed included.
inline constexpr std::size_t kMaxHeaderLine = 65536;
// Pixel rows and columns of a frame.
inline constexpr std::uint32_t kMaxFrameSide = 4096;

// Whether a command byte carries a length-prefixed JSON payload.
constexpr bool carries_payload(char byte) {
  switch (byte) {
    case command::act:
    case command::dispatch_input:
    case command::read_text:
    case command::preflight_input:
    case command::preflight_operation:
    case command::refresh_targets:
    case command::semantic_page:
      return true;
    default:
      return false;
  }
}

}  // namespace kovra::capture_wire
