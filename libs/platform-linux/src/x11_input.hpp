#pragma once
// Synthetic input on X11 through XTest, on a connection of its own, with the active keyboard
// layout read through xkbcommon. X11 has no event carrying a string: each character is typed as
// the key the layout gives it, or, when the layout lacks it, as a spare key code bound to the
// character for the press and unbound afterwards. Input goes to the whole session; the helper
// posts only after checking that the target is frontmost and receives the point.

#include <memory>

#include "kovra/platform/input.hpp"
#include "kovra/platform/windows.hpp"

namespace kovra::platform_linux {

class X11Input final : public platform::Input {
 public:
  // `windows` answers which window is on top at a point.
  explicit X11Input(platform::Windows& windows);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  std::optional<std::uint16_t> named_key(std::string_view name) override;
  std::optional<platform::LayoutKey> layout_key(char32_t c) override;
  bool event_source() override;
  Result<void> post_key(std::uint16_t code, std::uint64_t flags, int pid) override;
  Result<void> post_text(std::u16string_view text, int pid) override;
  Result<void> post_mouse(std::span<const platform::MouseEvent> events) override;
  Result<void> post_scroll(platform::PointF at, std::int32_t delta, int pid) override;
  bool button_held() override;
  std::optional<std::int64_t> window_at(platform::PointF at) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  platform::Windows& windows_;
};

}  // namespace kovra::platform_linux
