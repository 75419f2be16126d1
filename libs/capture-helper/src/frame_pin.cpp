// Frame pin checks.

#include "kovra/capture_helper/frame_pin.hpp"

#include <cmath>
#include <cstring>

#include "kovra/capture_helper/failure.hpp"

namespace kovra::capture_helper {
namespace {

using capture_wire::PointerKind;

// Decides whether a pointer request still fits the frame it was planned on. check_pointer_geometry
// tests the request by itself: its members must suit its kind and its anchors must lie inside the
// frame. verify_frame first needs current evidence, an unchanged scope and the pinned frame named
// by the request, then compares that frame's size with the latest one. region_unchanged is a
// separate test that compares the pixels of one region in two buffers.
bool members_fit_kind(const capture_wire::Pointer& pointer) {
  const bool destination = pointer.destination.has_value();
  const bool scroll = pointer.scroll.has_value();
  const auto kind = capture_wire::pointer_kind(pointer.kind);
  if (!kind) return false;
  switch (*kind) {
    case PointerKind::click:
    case PointerKind::double_click:
    case PointerKind::right_click:
    case PointerKind::move:
      return !destination && !scroll;
    case PointerKind::drag:
      return destination && !scroll;
    case PointerKind::scroll: {
      if (destination || !scroll) return false;
      const std::int64_t s = *pointer.scroll;
      // A scroll of zero is refused, and both limits are included.
      return s != 0 && s >= -kMaxScroll && s <= kMaxScroll;
    }
  }
  return false;
}

bool anchor_inside(const capture_wire::Anchor& a, std::uint64_t width, std::uint64_t height) {
  // Widened to 64 bits before adding, so a region near the 32-bit limit cannot wrap round to a
  // small edge that would pass.
  const std::uint64_t right = std::uint64_t{a.region.x} + a.region.width;
  const std::uint64_t bottom = std::uint64_t{a.region.y} + a.region.height;
  if (a.region.width == 0 || a.region.height == 0) return false;
  // The far edges are exclusive, so right may equal width.
  if (right > 0xFFFFFFFFu || bottom > 0xFFFFFFFFu || right > width || bottom > height) return false;
  if (!std::isfinite(a.point.x) || !std::isfinite(a.point.y)) return false;
  // The near edges belong to the region and the far ones do not. With x = 10 and width = 5, a
  // point at 14.9 is inside and one at 15 is outside.
  return double(a.region.x) <= a.point.x && a.point.x < double(right) && double(a.region.y) <= a.point.y &&
         a.point.y < double(bottom);
}

}  // namespace

Result<void> check_pointer_geometry(const capture_wire::Pointer& pointer, std::uint64_t width, std::uint64_t height) {
  if (!members_fit_kind(pointer)) return plain_failure("Invalid macOS pointer request");
  // A drag must have both ends inside the frame; the other kinds have no destination left to test
  // by now.
  if (!anchor_inside(pointer.origin, width, height) ||
      (pointer.destination && !anchor_inside(*pointer.destination, width, height))) {
    return plain_failure("Pointer target lies outside its source evidence");
  }
  return {};
}

Result<FrameSize> verify_frame(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::Pointer& pointer) {
  KOVRA_TRY_VOID(current_evidence(session, p.clock, flags));
  KOVRA_TRY_VOID(verify_scope(p.screen, flags, *session.scope));
  // The request must name the very frame that is pinned, since its coordinates mean nothing on
  // another one.
  if (!session.pinned || !session.pinned->frame || session.pinned->frame->frame_id != pointer.frame) {
    return plain_failure("The visual observation is no longer pinned");
  }
  std::shared_ptr<const Frame> latest;
  {
    // Only the pointer is copied under the lock. The frame is constant and stays alive through
    // latest, so the checks below need no lock.
    std::lock_guard lock(session.state->mu);
    latest = session.state->latest;
  }
  if (!latest) return plain_failure("No current frame");
  const Frame& pinned = *session.pinned->frame;
  KOVRA_TRY_VOID(check_pointer_geometry(pointer, pinned.width, pinned.height));
  // Equal sizes and full content keep pinned pixel coordinates valid on the current display. The
  // pixels themselves are not compared here.
  if (!latest->full_content || latest->width != pinned.width || latest->height != pinned.height) {
    return plain_failure("The capture transform changed");
  }
  return FrameSize{static_cast<std::uint32_t>(pinned.width), static_cast<std::uint32_t>(pinned.height)};
}

bool region_unchanged(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint64_t width,
                      std::uint64_t height, const capture_wire::FrameRegion& region) {
  const std::uint64_t size = width * height * 4;
  // Both buffers must be exactly width times height times 4 bytes, which together with the edge
  // checks below keeps each row comparison in range.
  if (a.size() != size || b.size() != size) return false;
  const std::uint64_t right = std::uint64_t{region.x} + region.width;
  const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
  if (region.width == 0 || region.height == 0 || right > width || bottom > height) return false;
  const std::size_t row_bytes = std::size_t{region.width} * 4;
  for (std::uint64_t row = region.y; row < bottom; ++row) {
    // Byte offset of the region's first pixel in this row: with width 100, row 2 and x 3 it is
    // (200 + 3) * 4 = 812.
    const std::size_t at = static_cast<std::size_t>((row * width + region.x) * 4);
    // One differing byte is enough, alpha included; there is no tolerance.
    if (std::memcmp(a.data() + at, b.data() + at, row_bytes) != 0) return false;
  }
  return true;
}

}  // namespace kovra::capture_helper
