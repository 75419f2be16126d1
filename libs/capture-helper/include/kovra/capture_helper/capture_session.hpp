#pragma once
// The capture of one shared display: the stream's state as its samples leave it, the frames it
// accepts, and the check that the screen-sharing evidence is still current.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/ax_readers.hpp"
#include "kovra/capture_helper/consent.hpp"
#include "kovra/capture_helper/flags.hpp"
#include "kovra/capture_helper/input_plan.hpp"
#include "kovra/capture_helper/text_state.hpp"
#include "kovra/capture_helper/tree.hpp"
#include "kovra/capture_helper/window_server.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

// One accepted screen image: RGBA rows, top first, no padding. Immutable once made.
struct Frame {
  std::vector<std::uint8_t> pixels;
  platform::Instant captured_at{};
  std::uint64_t frame_id = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool full_content = false;
};

// Written by the stream's thread, read by the main thread, always under `mu`.
struct StreamState {
  std::mutex mu;
  std::optional<platform::Instant> confirmed_at;
  std::shared_ptr<const Frame> latest;
  bool stopped = false;
};

// A frame as it was handed to the runtime, with the windows on screen at that moment.
struct ExportedFrame {
  std::vector<WindowServerWindow> windows;
  std::shared_ptr<const Frame> frame;
};

// A window a semantic observation listed, kept so its id stays while the window stays.
struct ObservedWindow {
  std::string id;
  WindowServerWindow record;
  AxRef element;
  std::uint64_t lifetime = 0;
};

// The last focused control an observation published.
struct FocusedControl {
  std::string node;
  std::string role;
  std::string name;
  std::optional<std::string> name_source;
  bool has_value = false;
  WindowIdentity window;
  AxRef element;
  bool has_semantic_actions = false;
  bool editable = false;
  std::optional<TextState> text;  // its value and selection when they could be read exactly
};

struct CaptureSession {
  std::shared_ptr<Scope> scope;
  std::shared_ptr<StreamState> state;
  std::unique_ptr<platform::CaptureStream> stream;
  std::shared_ptr<ExportedFrame> latest_exported;
  std::optional<platform::Instant> last_pointer_input;
  // The frame a pointer preflight pinned, and the preflight a dispatch must match.
  std::shared_ptr<ExportedFrame> pinned;
  std::optional<InputPreflight> preflight;
  // What accessibility observations keep between commands.
  std::vector<ObservedWindow> observed_windows;
  std::optional<FocusedControl> focused_control;
  bool focused_published = false;
  TreeState tree;
  std::optional<std::pair<WindowIdentity, std::string>> last_window;
};

inline constexpr std::uint32_t kMaxCaptureSide = 4096;
inline constexpr double kFullContentTolerance = 0.51;

// The next process-wide frame number; the first is 1.
std::uint64_t next_frame_id();

// The stream size for a display: its points times the scale, the longer side at most 4096.
struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<StreamSize> stream_size(double width_points, double height_points, double scale);

// The frame of a complete sample, BGRA turned into RGBA; none when the image is not usable.
std::shared_ptr<const Frame> frame_from_sample(const platform::CaptureSample& sample, platform::Instant now);
bool full_content(const platform::CaptureSample& sample, std::uint64_t width, std::uint64_t height);
// Applies one sample to the state, by its status.
void apply_sample(StreamState& state, const platform::CaptureSample& sample, platform::Clock& clock);

Result<std::unique_ptr<CaptureSession>> start_stream(platform::Platform& platform, const Flags& flags,
                                                     std::shared_ptr<Scope> scope);

// Nothing while the evidence is current, else the reason it is not.
Result<void> current_evidence(const CaptureSession& session, platform::Clock& clock, const Flags& flags);

// Whether `confirmed_at` is too old at `now`: 2 seconds or more; a time in the future is fresh.
bool evidence_stale(platform::Instant confirmed_at, platform::Instant now);

}  // namespace kovra::capture_helper
