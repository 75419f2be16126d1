#pragma once
// A pointer input is aimed at the pixels of one frame the runtime looked at. These checks tie it
// to that frame: the frame must be the pinned one and still describe the screen, the request's
// kind must have the members it needs, and its points must lie in their regions inside the frame.

#include <cstdint>
#include <span>

#include "kovra/base/result.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

inline constexpr std::int32_t kMaxScroll = 5000;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The kind table and the anchor rule against a frame of `width` x `height` pixels.
Result<void> check_pointer_geometry(const capture_wire::Pointer& pointer, std::uint64_t width, std::uint64_t height);

// The pinned frame's size while it is the request's frame and still describes the screen.
Result<FrameSize> verify_frame(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::Pointer& pointer);

// Whether the region's pixels are the same in two RGBA frames of `width` x `height`.
bool region_unchanged(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint64_t width,
                      std::uint64_t height, const capture_wire::FrameRegion& region);

}  // namespace kovra::capture_helper
