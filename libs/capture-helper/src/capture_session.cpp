// The capture stream of one shared display.

#include "kovra/capture_helper/capture_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kovra/capture_helper/failure.hpp"

namespace kovra::capture_helper {
namespace {

// Turns samples from a display stream into frames and judges whether they are recent enough to act
// on. start_stream checks the scope, picks a pixel size and hands a FrameSink to the platform;
// each sample then goes through apply_sample, which updates the StreamState that sink and session
// share under its mutex. current_evidence reads that state under the same mutex. Frame ids come
// from this one process-wide counter, so frames of different sessions do not share an id.
std::atomic<std::uint64_t> g_frame_counter{1};

// Shares ownership of the state, so a callback that arrives after the session is gone still writes
// to live memory. The clock is held by reference and must outlive the sink.
class FrameSink final : public platform::StreamSink {
 public:
  FrameSink(std::shared_ptr<StreamState> state, platform::Clock& clock) : state_(std::move(state)), clock_(clock) {}
  void on_sample(const platform::CaptureSample& sample) override { apply_sample(*state_, sample, clock_); }
  void on_stopped() override {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->latest.reset();
  }

 private:
  std::shared_ptr<StreamState> state_;
  platform::Clock& clock_;
};

// Checks everything the copy loop in frame_from_sample relies on: its pointer arithmetic has no
// bounds checks of its own.
bool usable_image(const platform::PixelImage& image) {
  if (image.width < 1 || image.width > kMaxCaptureSide || image.height < 1 || image.height > kMaxCaptureSide) {
    return false;
  }
  if (image.pixel_format != platform::kPixelFormatBgra) return false;
  const std::uint64_t row = std::uint64_t{image.width} * 4;
  if (image.bytes_per_row < row) return false;
  // Counts full strides, so the padding of the last row must be present too.
  const std::uint64_t needed = std::uint64_t{image.bytes_per_row} * image.height;
  return needed <= image.data.size() && image.data.data() != nullptr;
}

}  // namespace

std::uint64_t next_frame_id() { return g_frame_counter.fetch_add(1); }

// Non-finite or sub-pixel sizes fail, and so does a scale of 0, which start_stream passes when the
// display is not found.
Result<StreamSize> stream_size(double width_points, double height_points, double scale) {
  const double pw = width_points * scale;
  const double ph = height_points * scale;
  if (!std::isfinite(pw) || !std::isfinite(ph) || pw < 1 || ph < 1) return plain_failure("Invalid capture bounds");
  // The factor never exceeds 1, so small displays are not enlarged. A longer side of twice the
  // limit gives 0.5 and halves both sides, keeping the proportions.
  const double s = std::min(static_cast<double>(kMaxCaptureSide) / std::max(pw, ph), 1.0);
  // The floor of 1 keeps a very thin display from rounding to a zero side.
  auto side = [&](double v) { return static_cast<std::uint32_t>(std::max(std::round(v * s), 1.0)); };
  return StreamSize{side(pw), side(ph)};
}

// The content rectangle is in points and the image in pixels. A rectangle of 1440 by 900 at the
// origin with scale 2 fills an image of 2880 by 1800. Missing geometry counts as not full.
bool full_content(const platform::CaptureSample& sample, std::uint64_t width, std::uint64_t height) {
  if (!sample.content_rect || !sample.scale) return false;
  const double f = *sample.scale;
  if (!std::isfinite(f) || f <= 0) return false;
  const auto& r = *sample.content_rect;
  return std::abs(r.x * f) < kFullContentTolerance && std::abs(r.y * f) < kFullContentTolerance &&
         std::abs(r.width * f - static_cast<double>(width)) < kFullContentTolerance &&
         std::abs(r.height * f - static_cast<double>(height)) < kFullContentTolerance;
}

std::shared_ptr<const Frame> frame_from_sample(const platform::CaptureSample& sample, platform::Instant now) {
  if (!sample.image || !usable_image(*sample.image)) return nullptr;
  const auto& image = *sample.image;
  auto frame = std::make_shared<Frame>();
  const std::size_t row = std::size_t{image.width} * 4;
  frame->pixels.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Source rows may carry padding, so they advance by bytes_per_row, while the copy is packed at
    // width times 4.
    const std::uint8_t* src = image.data.data() + std::size_t{y} * image.bytes_per_row;
    std::uint8_t* dst = frame->pixels.data() + std::size_t{y} * row;
    for (std::size_t x = 0; x < row; x += 4) {
      // Swaps the first and third bytes, turning BGRA into RGBA.
      dst[x] = src[x + 2];
      dst[x + 1] = src[x + 1];
      dst[x + 2] = src[x];
      dst[x + 3] = src[x + 3];
    }
  }
  frame->width = image.width;
  frame->height = image.height;
  frame->frame_id = next_frame_id();
  frame->captured_at = now;
  frame->full_content = full_content(sample, image.width, image.height);
  return frame;
}

void apply_sample(StreamState& state, const platform::CaptureSample& sample, platform::Clock& clock) {
  using Status = platform::SampleStatus;
  const std::optional<std::int32_t> status = sample.status;
  std::shared_ptr<const Frame> frame;
  // The pixel copy runs before the lock is taken, so readers of the state are not held up by it.
  if (status == static_cast<std::int32_t>(Status::complete)) frame = frame_from_sample(sample, clock.now());

  std::lock_guard lock(state.mu);
  // Stopped is final here: a sample that arrives late cannot bring back a frame.
  if (state.stopped) return;
  const auto clear = [&] {
    state.latest.reset();
    state.confirmed_at.reset();
  };
  if (!status) return clear();
  switch (static_cast<Status>(*status)) {
    case Status::complete:
      // A complete sample with an unusable image also drops the previous frame, which no longer
      // shows what is on screen.
      if (!frame) return clear();
      state.confirmed_at = frame->captured_at;
      state.latest = std::move(frame);
      return;
    case Status::idle:
      // Idle renews the confirmation of the frame already held but not its captured_at. A frame
      // taken at 0 s and confirmed idle at 1.5 s is still current at 3 s. With no frame there is
      // nothing to confirm.
      if (state.latest) state.confirmed_at = clock.now();
      else state.confirmed_at.reset();
      return;
    case Status::blank:
    case Status::suspended:
    case Status::stopped:
      // These three states end the session's evidence for good, whereas an unknown status only
      // clears it until the next complete sample.
      state.stopped = true;
      return clear();
    default:
      return clear();
  }
}

Result<std::unique_ptr<CaptureSession>> start_stream(platform::Platform& platform, const Flags& flags,
                                                     std::shared_ptr<Scope> scope) {
  KOVRA_TRY_VOID(verify_scope(platform.screen, flags, *scope));
  const auto display = platform.screen.find(scope->display_id);
  const double scale = display ? display->point_pixel_scale : 0;
  KOVRA_TRY(auto size, stream_size(scope->bounds.width, scope->bounds.height, scale));
  platform::StreamConfig config;
  config.display_id = scope->display_id;
  config.width = size.width;
  config.height = size.height;
  auto session = std::make_unique<CaptureSession>();
  // The scope is moved only now because the check, the size and the config above still read it.
  session->scope = std::move(scope);
  session->state = std::make_shared<StreamState>();
  auto sink = std::make_shared<FrameSink>(session->state, platform.clock);
  KOVRA_TRY(auto stream, platform.capture.start_stream(config, std::move(sink)));
  session->stream = std::move(stream);
  return session;
}

bool evidence_stale(platform::Instant confirmed_at, platform::Instant now) {
  // The two instants may be read in either order by different threads; a confirmation later than
  // now counts as fresh.
  if (confirmed_at > now) return false;
  return now - confirmed_at >= std::chrono::seconds(2);
}

Result<void> current_evidence(const CaptureSession& session, platform::Clock& clock, const Flags& flags) {
  std::lock_guard lock(session.state->mu);
  const auto& s = *session.state;
  // A confirmation exactly two seconds old is already stale.
  if (s.stopped || !s.confirmed_at || evidence_stale(*s.confirmed_at, clock.now())) {
    return plain_failure("No current evidence from the screen sharing session");
  }
  if (flags.input_ended.load(std::memory_order_relaxed)) return plain_failure("The runtime ended the input session");
  return {};
}

}  // namespace kovra::capture_helper
