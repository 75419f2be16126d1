#pragma once
// The exact state of an editable text control: its whole value and its selection, in UTF-16
// units as the runtime counts them. Typing is planned against one state and confirmed by reading
// the next, so a state is only given when every part of it could be read exactly.

#include <cstdint>
#include <optional>
#include <string>

#include "kovra/capture_helper/ax_readers.hpp"

namespace kovra::capture_helper {

inline constexpr std::size_t kMaxEditedScalars = 4096;

struct TextState {
  std::u16string value;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool multiline = false;
  bool operator==(const TextState&) const = default;
  std::u16string_view selected() const {
    return std::u16string_view(value).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }
};

// The selection of a control whose value is `value`: none when the range is missing, outside the
// value, or cuts a surrogate pair.
std::optional<TextState> selection_snapshot(Accessibility& ax, const AxRef& e, std::string_view value, bool multiline);

// The state of an enabled control with a settable text value of at most 4096 characters; none
// otherwise, and for a private control. Multiline for a text area or a value with a line feed.
std::optional<TextState> text_state(Accessibility& ax, const AxRef& e);

}  // namespace kovra::capture_helper
