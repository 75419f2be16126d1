#pragma once
// Runs the consent dialog program that sits beside the helper's executable and waits for the
// person's answer.

#include "kovra/platform/capture.hpp"

namespace kovra::platform_linux {

platform::AlertAnswer run_consent_dialog(const platform::Alert& alert);

}  // namespace kovra::platform_linux
