#pragma once
// Keyboard input: a chord pressed in the keyboard window the runtime observed, or literal text
// typed into the focused control it observed, replacing the selection. Text goes in chunks of
// whole grapheme clusters, and each chunk is read back until the control shows exactly the
// expected edit, so the runtime learns exactly what reached the application.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

inline constexpr std::size_t kMaxChordModifiers = 4;
inline constexpr std::size_t kMaxTypedScalars = 300;
inline constexpr std::size_t kMaxChunkUnits = 20;

struct KeyStroke {
  std::uint16_t code = 0;
  std::uint64_t mask = 0;
  bool operator==(const KeyStroke&) const = default;
};

// The key and modifier mask of a chord: a named key, or one printable character the active
// layout produces (with Shift when the layout needs it).
Result<KeyStroke> key_from_chord(platform::Input& input, const capture_wire::KeyChord& chord);

// The text cut into chunks of whole grapheme clusters, at most 20 UTF-16 units each.
Result<std::vector<std::u16string>> text_chunks(std::string_view text);

// Nothing when there is no expected selection or it is the selected text exactly.
Result<void> selection_matches(std::u16string_view selected, const std::optional<std::string>& expected);

// The plan of a key or type request against what the latest observation published.
Result<InputPlan> preflight_keyboard(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                     const capture_wire::Request& request);

// Posts a planned key or text; the result object, or the failure when nothing was posted.
Result<json::Object> dispatch_keyboard(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                       const InputPlan& plan, const capture_wire::Request& request);

}  // namespace kovra::capture_helper
