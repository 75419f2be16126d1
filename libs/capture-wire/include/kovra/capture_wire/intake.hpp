#pragma once
// The capture helper's side of the pipe's input: one command byte, then for V a 4-byte display
// index and for the payload commands a 4-byte length and that many bytes of one JSON record.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovra/capture_wire/byte_stream.hpp"
#include "kovra/capture_wire/requests.hpp"

namespace kovra::capture_wire {

namespace pipe {
// Every byte without a payload or field of its own, unknown bytes included.
struct Command {
  char byte = 0;
};
struct Operation {
  OperationRequest request;
  bool dispatch = false;  // A, not P
};
struct Input {
  Request request;
  bool dispatch = false;  // D, not I
};
struct Frame {
  std::uint32_t index = 0;
};
struct Page {
  std::string cursor;
};
struct Refresh {
  std::vector<std::string> references;
};
struct Read {
  TextRequest request;
};
}  // namespace pipe

using PipeRequest =
    std::variant<pipe::Command, pipe::Operation, pipe::Input, pipe::Frame, pipe::Page, pipe::Refresh, pipe::Read>;

// The next request, or nothing once intake must stop: end of input or a read error anywhere, a
// length of 0 or over the limit, or a payload that is not exactly one record of its command.
std::optional<PipeRequest> read_pipe_request(ByteSource& in);

}  // namespace kovra::capture_wire
