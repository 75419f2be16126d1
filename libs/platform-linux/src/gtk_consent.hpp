#pragma once
// The consent dialog: a GTK 3 message dialog with the alert's texts, one check box per display
// when there are several, and one button per answer. Modal; runs its own loop until answered.

#include "kovra/platform/capture.hpp"

namespace kovra::platform_linux {

platform::AlertAnswer run_gtk_alert(const platform::Alert& alert);

}  // namespace kovra::platform_linux
