#pragma once
// How the helper's failures are told apart where they are made: an observation refusal carries
// its own code, a consent failure its kind, every other failure is plain text.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::capture_helper {

inline constexpr std::string_view kPlainFailure = "helper_failure";
inline constexpr std::string_view kConsentCancelled = "consent_cancelled";
inline constexpr std::string_view kPermissionMissing = "screen_recording_permission_missing";

inline Error plain_failure(std::string_view text) { return Error::coded(kPlainFailure, text); }
// A refusal whose code reaches the runtime ("macos_scope_changed", ...).
inline Error rejected(Error::Code code, std::string_view reason) { return Error::coded(code, reason); }
// The key asked for is on no key of the layout in use; the runtime gets its code with the text.
inline Error key_not_in_layout() {
  return Error::coded(capture_wire::kKeyNotInLayout, "The active keyboard layout cannot produce this key");
}

inline bool is_plain(const Error& e) { return e.code == kPlainFailure; }

// A refusal whose code the runtime is told: one of this helper's own codes, never a code a
// platform failure brought along.
inline bool is_rejection(const Error& e) {
  return e.code.starts_with("macos_") || e.code.starts_with("semantic_") || e.code == "selection_mismatch" ||
         e.code == "text_read_unavailable";
}
// Whether the runtime is told the failure's code, as a refusal's or beside a plain text.
inline bool has_wire_code(const Error& e) { return is_rejection(e) || e.code == capture_wire::kKeyNotInLayout; }

// The text of a failure as replies carry it: "code: reason" for a refusal, else the sentence.
inline std::string failure_text(const Error& e) { return is_rejection(e) ? e.code + ": " + e.message : e.message; }

}  // namespace kovra::capture_helper
