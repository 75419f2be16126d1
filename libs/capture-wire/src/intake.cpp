// Reading the capture helper's requests. Any fault ends intake without a word: the runtime then
// sees the helper end with status 0.

#include "kovra/capture_wire/intake.hpp"

#include <array>

#include "kovra/capture_wire/protocol.hpp"

namespace kovra::capture_wire {
namespace {

std::optional<std::uint32_t> read_u32(ByteSource& in) {
  std::array<std::uint8_t, 4> b{};
  if (!in.read_exact(b)) return std::nullopt;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<PipeRequest> parse_payload(char byte, std::string_view payload) {
  switch (byte) {
    case command::act:
    case command::preflight_operation: {
      auto r = read_operation_request(payload);
      if (!r) return std::nullopt;
      return pipe::Operation{std::move(r).value(), byte == command::act};
    }
    case command::dispatch_input:
    case command::preflight_input: {
      auto r = read_input_request(payload);
      if (!r) return std::nullopt;
      return pipe::Input{std::move(r).value(), byte == command::dispatch_input};
    }
    case command::read_text: {
      auto r = read_text_request(payload);
      if (!r) return std::nullopt;
      return pipe::Read{std::move(r).value()};
    }
    case command::semantic_page: {
      auto r = read_cursor(payload);
      if (!r) return std::nullopt;
      return pipe::Page{std::move(r).value()};
    }
    case command::refresh_targets: {
      auto r = read_references(payload);
      if (!r) return std::nullopt;
      return pipe::Refresh{std::move(r).value()};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<PipeRequest> read_pipe_request(ByteSource& in) {
  std::array<std::uint8_t, 1> first{};
  if (!in.read_exact(first)) return std::nullopt;
  const char byte = static_cast<char>(first[0]);
  if (carries_payload(byte)) {
    const auto length = read_u32(in);
    if (!length || *length == 0 || *length > kMaxPayload) return std::nullopt;
    std::string payload(*length, '\0');
    if (!in.read_exact({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()})) return std::nullopt;
    return parse_payload(byte, payload);
  }
  if (byte == command::frame) {
    const auto index = read_u32(in);
    if (!index) return std::nullopt;
    return pipe::Frame{*index};
  }
  return pipe::Command{byte};
}

}  // namespace kovra::capture_wire
