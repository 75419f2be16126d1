#pragma once
// AT-SPI roles as the accessibility role and subrole words.

#include <atspi/atspi.h>

#include <string>

#include "kovra/platform/accessibility_roles.hpp"

namespace kovra::platform_linux {

using platform::RoleWords;

RoleWords role_words(AtspiRole role);
bool is_window_role(AtspiRole role);
// Roles whose text is the element's value.
bool has_text_value(AtspiRole role);

}  // namespace kovra::platform_linux
