#pragma once
// Modifier keys held down on the X display around pointer input. The capture helper's pointer
// requests carry no keys, and the X server gives every pointer event the keys held at the time,
// as a person holds Control around a click: so the driver holds them for the helper's dispatch.

#include <memory>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::tools_computer {

// Released when it goes, in the reverse order of their presses.
class HeldKeys {
 public:
  virtual ~HeldKeys() = default;
};

// Presses the keys of `modifiers`, Command as Control as the keyboard steps post it; a failure,
// with nothing held, when there is no display, no XTest, or a key the keyboard map lacks.
Result<std::unique_ptr<HeldKeys>> hold_keys(const std::vector<tools_common::surface::Modifier>& modifiers);

}  // namespace kovra::tools_computer
