// Modifier keys held through XTest.

#include <algorithm>

#include "held_keys.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/keysym.h>

#include "x11_display.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;

KeySym keysym_of(surface::Modifier m) {
  switch (m) {
    case surface::Modifier::shift: return XK_Shift_L;
    case surface::Modifier::alt: return XK_Alt_L;
    // The Command key of the step language is Control on this desktop.
    case surface::Modifier::ctrl:
    case surface::Modifier::super: return XK_Control_L;
  }
  return XK_Control_L;
}

class X11HeldKeys final : public HeldKeys {
 public:
  ~X11HeldKeys() override {
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) {
      connection_.x().fake_key(connection_.display(), *it, False, CurrentTime);
    }
    if (!pressed_.empty()) connection_.x().sync(connection_.display(), False);
  }

  Result<void> press(const std::vector<surface::Modifier>& modifiers) {
    const Error unavailable =
        Error::coded("desktop_input", "The modifier keys could not be held here; nothing was sent.");
    if (!connection_.open() || !connection_.x().fake_key) return unavailable;
    std::vector<KeyCode> codes;
    for (auto m : modifiers) {
      const KeyCode code = connection_.x().keycode(connection_.display(), keysym_of(m));
      if (code == 0) return unavailable;
      if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    for (const KeyCode code : codes) {
      connection_.x().fake_key(connection_.display(), code, True, CurrentTime);
      pressed_.push_back(code);
    }
    // The server has the keys down before the helper's pointer events reach it.
    connection_.x().sync(connection_.display(), False);
    return {};
  }

 private:
  x11::Connection connection_;
  std::vector<KeyCode> pressed_;
};

}  // namespace

Result<std::unique_ptr<HeldKeys>> hold_keys(const std::vector<surface::Modifier>& modifiers) {
  auto held = std::make_unique<X11HeldKeys>();
  if (modifiers.empty()) return std::unique_ptr<HeldKeys>(std::move(held));
  KOVRA_TRY_VOID(held->press(modifiers));
  return std::unique_ptr<HeldKeys>(std::move(held));
}

}  // namespace kovra::tools_computer
