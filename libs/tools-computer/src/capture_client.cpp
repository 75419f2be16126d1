// The capture session: greeting, connect, frames and accessibility exchanges.

#include "kovra/tools_computer/capture_client.hpp"

#include <cstring>
#include <thread>

#include "capture_channel.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/replies.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::tools_computer {
namespace {

using Clock = std::chrono::steady_clock;
namespace cw = capture_wire;

// Fires the token unless disarmed: an exchange given up half-way leaves the pipe out of step.
class EndUnlessDone {
 public:
  explicit EndUnlessDone(async::CancellationToken token) : token_(std::move(token)) {}
  ~EndUnlessDone() {
    if (armed_) token_.cancel();
  }
  void disarm() { armed_ = false; }

 private:
  async::CancellationToken token_;
  bool armed_ = true;
};

const json::Value* member(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.get_object().if_contains(name) : nullptr;
}

bool is_text(const json::Value* v, std::string_view text) { return v && v->is_string() && v->get_string() == text; }

std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool is_zero_integer(const json::Value* v) {
  auto n = unsigned_of(v);
  return n && *n == 0;
}

Result<void> check_hello(const json::Value& hello) {
  const bool good = unsigned_of(member(hello, "version")) == std::optional<std::uint64_t>(12) &&
                    is_text(member(hello, "driver"), "screen-capture-kit") &&
                    member(hello, "semantic_protocol") && *member(hello, "semantic_protocol") == json::Value(true) &&
                    member(hello, "event_protocol") && *member(hello, "event_protocol") == json::Value(true) &&
                    is_zero_integer(member(hello, "bytes"));
  if (!good) return Error::coded("computer_session", "Incompatible macOS capture helper");
  return {};
}

std::optional<std::int32_t> int32_of(const json::Value* v) {
  if (v == nullptr || !(v->is_int64() || v->is_uint64())) return std::nullopt;
  const auto n = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_uint64());
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

Result<SharedDisplay> read_display(const json::Value& entry) {
  const Error invalid = Error::coded("computer_session", "Invalid shared display catalog");
  if (!entry.is_object()) return invalid;
  SharedDisplay display;
  const auto* name = member(entry, "name");
  auto width = int32_of(member(entry, "width"));
  auto height = int32_of(member(entry, "height"));
  if (name == nullptr || !name->is_string() || !width || !height) return invalid;
  display.name = std::string(name->get_string());
  display.width = *width;
  display.height = *height;
  if (const auto* origin = member(entry, "origin"); origin && !origin->is_null()) {
    if (!origin->is_array() || origin->get_array().size() != 2) return invalid;
    auto x = int32_of(&origin->get_array()[0]);
    auto y = int32_of(&origin->get_array()[1]);
    if (!x || !y) return invalid;
    display.origin = std::make_pair(*x, *y);
  }
  return display;
}

Result<std::vector<SharedDisplay>> check_connect_reply(const json::Value& reply) {
  const auto* code = member(reply, "error_code");
  if (is_text(code, setup_error::kConsentCancelled)) return setup_error::consent_cancelled();
  if (is_text(code, setup_error::kScreenRecordingMissing)) return setup_error::screen_recording_missing();
  if (const auto* error = member(reply, "error"); error && error->is_string()) {
    return Error::coded("computer_session", std::string(error->get_string()));
  }
  if (!is_text(member(reply, "state"), "starting") || !is_zero_integer(member(reply, "bytes"))) {
    return Error::coded("computer_session", "macOS did not start capture");
  }
  if (!is_text(member(reply, "scope"), "display")) return Error::coded("computer_session", "A display must be shared");
  const auto* listed = member(reply, "displays");
  if (listed == nullptr || !listed->is_array()) {
    return Error::coded("computer_session", "Invalid shared display catalog");
  }
  std::vector<SharedDisplay> displays;
  for (const auto& entry : listed->get_array()) {
    KOVRA_TRY(auto display, read_display(entry));
    displays.push_back(std::move(display));
  }
  if (displays.empty()) return Error::coded("computer_session", "Capture helper did not return the granted displays");
  return displays;
}

// The frame checks, in the wire's order, up to the pixels.
Result<std::size_t> check_frame_header(const json::Value& header, std::uint32_t index) {
  const auto width = unsigned_of(member(header, "width"));
  if (!width) return Error::coded("computer_session", "Frame width missing");
  const auto height = unsigned_of(member(header, "height"));
  if (!height) return Error::coded("computer_session", "Frame height missing");
  const auto age = unsigned_of(member(header, "age_ms"));
  const auto bytes = unsigned_of(member(header, "bytes"));
  const bool valid = *width >= 1 && *width <= cw::kMaxFrameSide && *height >= 1 && *height <= cw::kMaxFrameSide &&
                     unsigned_of(member(header, "display_index")) == std::optional<std::uint64_t>(index) &&
                     is_text(member(header, "format"), "rgba8") && age && *age < 2000 && bytes &&
                     *bytes == *width * *height * 4;
  if (!valid) return Error::coded("computer_session", "Invalid ScreenCaptureKit frame");
  return static_cast<std::size_t>(*bytes);
}

std::string frame_command(std::uint32_t index) { return cw::frame_command(index); }

}  // namespace

namespace setup_error {
Error consent_cancelled() { return Error::coded(kConsentCancelled, "The user cancelled screen sharing"); }
Error screen_recording_missing() {
  return Error::coded(kScreenRecordingMissing,
                      "Allow this application in Privacy & Security → Screen Recording, then reopen it if macOS asks");
}
Error control_missing() {
  return Error::coded(kControlMissing,
                      "Allow this application in Privacy & Security → Accessibility; if it is already listed and on, "
                      "remove the entry and add the application again");
}
}  // namespace setup_error

CaptureSession::CaptureSession(std::shared_ptr<Channel> channel, std::vector<SharedDisplay> displays, ClientTimes times)
    : channel_(std::move(channel)), token_(channel_->token), displays_(std::move(displays)), times_(times) {}

CaptureSession::~CaptureSession() { token_.cancel(); }

pid_t CaptureSession::pid() const { return channel_->pid; }

Result<void> CaptureSession::check() const {
  if (token_.is_cancelled()) return Error::coded("computer_session", kSessionEnded);
  return {};
}

Result<std::shared_ptr<CaptureSession>> CaptureSession::start(const std::string& helper,
                                                              const std::vector<std::string>& environment,
                                                              async::CancellationToken abandon, ClientTimes times) {
  KOVRA_TRY(auto channel, Channel::spawn(helper, environment, times));
  EndUnlessDone guard(channel->token);
  // A disconnect while the person still looks at the consent dialog ends the attempt.
  auto token = channel->token;
  auto forward = abandon.on_cancel([token] { token.cancel(); });
  std::vector<SharedDisplay> displays;
  {
    std::unique_lock lock(channel->pipes_lock);
    KOVRA_TRY(auto hello, channel->read_header(Clock::now() + times.hello));
    KOVRA_TRY_VOID(check_hello(hello));
    const auto deadline = Clock::now() + times.connect;
    KOVRA_TRY_VOID(channel->write_all(std::string(1, cw::command::connect), deadline));
    KOVRA_TRY(auto reply, channel->read_header(deadline));
    KOVRA_TRY(displays, check_connect_reply(reply));
  }
  std::shared_ptr<CaptureSession> session(new CaptureSession(channel, std::move(displays), times));
  KOVRA_TRY_VOID(session->frame(0));
  for (const auto& display : session->displays()) {
    if (display.width < 1 || display.height < 1) {
      return Error::coded("computer_session", "Invalid shared display catalog");
    }
  }
  guard.disarm();
  return session;
}

Result<CapturedFrame> CaptureSession::frame(std::uint32_t index) {
  if (index >= displays_.size()) return Error::coded("computer_session", "Display is outside the shared scope");
  KOVRA_TRY_VOID(check());
  std::unique_lock lock(channel_->pipes_lock);
  if (!channel_->out.valid()) return Error::coded("computer_session", "Capture transport ended");
  KOVRA_TRY_VOID(check());
  EndUnlessDone guard(token_);
  const auto start = Clock::now();
  const auto deadline = start + times_.frame;
  const auto waiting_until = start + times_.frame_waiting;
  json::Value header;
  while (true) {
    KOVRA_TRY_VOID(channel_->write_all(frame_command(index), deadline));
    KOVRA_TRY(header, channel_->read_header(deadline));
    if (!is_text(member(header, "state"), "waiting") || !is_zero_integer(member(header, "bytes"))) break;
    if (Clock::now() + times_.frame_poll > waiting_until) {
      return Error::coded("computer_session", "ScreenCaptureKit returned no complete frame");
    }
    std::this_thread::sleep_for(times_.frame_poll);
  }
  if (is_text(member(header, "state"), "stopped")) {
    return Error::coded("computer_session", "macOS stopped the capture stream");
  }
  KOVRA_TRY(const std::size_t bytes, check_frame_header(header, index));
  CapturedFrame frame;
  frame.width = static_cast<std::uint32_t>(*unsigned_of(member(header, "width")));
  frame.height = static_cast<std::uint32_t>(*unsigned_of(member(header, "height")));
  frame.rgba.resize(bytes);
  KOVRA_TRY_VOID(channel_->read_raw(frame.rgba.data(), bytes, deadline));
  KOVRA_TRY_VOID(check());
  const auto id = unsigned_of(member(header, "frame"));
  if (!id || *id == 0) return Error::coded("computer_session", "Frame identity missing");
  frame.frame = *id;
  const auto* ready = member(header, "pointer_ready");
  frame.pointer_ready = ready && *ready == json::Value(true);
  guard.disarm();
  return frame;
}

Result<json::Value> CaptureSession::exchange(char command, std::optional<std::string> payload) {
  std::string bytes(1, command);
  if (payload) {
    KOVRA_TRY(bytes, cw::payload_command(command, *payload));
  }
  KOVRA_TRY_VOID(check());
  std::unique_lock lock(channel_->pipes_lock);
  if (!channel_->out.valid()) return Error::coded("computer_session", "Capture transport ended");
  KOVRA_TRY_VOID(check());
  EndUnlessDone guard(token_);
  const auto deadline = Clock::now() + times_.accessibility;
  KOVRA_TRY_VOID(channel_->write_all(bytes, deadline));
  KOVRA_TRY(auto reply, channel_->read_header(deadline));
  if (!is_zero_integer(member(reply, "bytes"))) {
    return Error::coded("computer_session", "Unexpected AX response payload");
  }
  KOVRA_TRY_VOID(check());
  guard.disarm();
  return reply;
}

Result<json::Object> CaptureSession::evidence(char command, std::optional<std::string> payload) {
  KOVRA_TRY(auto reply, exchange(command, std::move(payload)));
  if (!reply.is_object()) return Error::coded("computer_session", "No macOS Accessibility evidence");
  if (const auto* error = member(reply, "error"); error && error->is_string()) {
    return tools_common::device_error::ObservationFailed{"desktop", std::string(error->get_string())}.error();
  }
  if (const auto* evidence = member(reply, "evidence"); evidence && evidence->is_object())
    return evidence->get_object();
  return Error::coded("computer_session", "No macOS Accessibility evidence");
}

}  // namespace kovra::tools_computer
