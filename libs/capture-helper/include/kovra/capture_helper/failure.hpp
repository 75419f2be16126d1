#pragma once
// How the helper's failures are told apart where they are made: an observation refusal carries
// its own code, a consent failure its kind, every other failure is plain text.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::capture_helper {

inline constexpr std::string_view kPlainFailure = "helper_failure";
inline constexpr std::string_view kConsentCancelled = "consent_cancelled";
inline constexpr std::string_view kPermissionMissing = "screen_recording_permission_missing";

inline Error plain_failure(std::string text) { return Error(std::string(kPlainFailure), std::move(text)); }
// A refusal whose code reaches the runtime ("macos_scope_changed", ...).
inline Error rejected(std::string code, std::string reason) { return Error(std::move(code), std::move(reason)); }

inline bool is_plain(const Error& e) { return e.code == kPlainFailure; }

}  // namespace kovra::capture_helper
