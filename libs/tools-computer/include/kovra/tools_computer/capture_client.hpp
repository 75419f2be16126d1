#pragma once
// The runtime's side of the capture pipe: starting the capture helper as a child process, its
// greeting and the connect exchange that asks the person to share a screen, then frames of a
// shared display and accessibility exchanges. One exchange is on the wire at a time. Any failed
// or timed-out exchange leaves the stream out of step, so it ends the session: its token fires,
// the helper's input is closed and, when it does not end by itself, it is killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_computer {

namespace setup_error {
inline constexpr std::string_view kConsentCancelled = "consent_cancelled";
inline constexpr std::string_view kScreenRecordingMissing = "screen_recording_permission_missing";
inline constexpr std::string_view kControlMissing = "control_permission_missing";
Error consent_cancelled();
Error screen_recording_missing();
Error control_missing();
}  // namespace setup_error

inline constexpr std::string_view kSessionEnded = "macOS capture session ended";

// A display the person shared, as the helper lists it.
struct SharedDisplay {
  std::string name;
  std::optional<std::pair<std::int32_t, std::int32_t>> origin;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One frame: RGBA rows, top first.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t frame = 0;
  bool pointer_ready = false;
};

struct ClientTimes {
  std::chrono::milliseconds hello{4000};
  std::chrono::milliseconds connect{115000};
  std::chrono::milliseconds frame{8000};
  std::chrono::milliseconds frame_waiting{4000};
  std::chrono::milliseconds frame_poll{80};
  std::chrono::milliseconds accessibility{4000};
  std::chrono::milliseconds pipe_close{200};
  std::chrono::milliseconds exit_wait{900};
};

class CaptureSession {
 public:
  struct Channel;

  // Starts `helper` with exactly `environment` ("NAME=value"), checks its greeting, asks it to
  // connect (the person answers its consent dialog) and takes one frame of the first display.
  // `abandon` firing while the person has not answered ends the attempt.
  static Result<std::shared_ptr<CaptureSession>> start(const std::string& helper,
                                                       const std::vector<std::string>& environment,
                                                       async::CancellationToken abandon, ClientTimes times = {});
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const std::vector<SharedDisplay>& displays() const { return displays_; }
  // Fires once the session has ended; clones of it are the revocation signal.
  const async::CancellationToken& token() const { return token_; }
  bool ended() const { return token_.is_cancelled(); }
  // "macOS capture session ended" once the token fired.
  Result<void> check() const;
  pid_t pid() const;

  Result<CapturedFrame> frame(std::uint32_t index);
  // An accessibility exchange: the command byte and its JSON payload, if it has one; the reply header.
  Result<json::Value> exchange(char command, std::optional<std::string> payload = std::nullopt);
  // S, W, T or R: the reply's evidence object; an `error` reply is an observation failure.
  Result<json::Object> evidence(char command, std::optional<std::string> payload = std::nullopt);

 private:
  CaptureSession(std::shared_ptr<Channel> channel, std::vector<SharedDisplay> displays, ClientTimes times);
  std::shared_ptr<Channel> channel_;
  async::CancellationToken token_;
  std::vector<SharedDisplay> displays_;
  ClientTimes times_;
};

}  // namespace kovra::tools_computer
