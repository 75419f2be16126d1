#pragma once
// Hiding a secret in what an outside service sent back, before a core sees it. Every form in
// which a service commonly echoes a value is replaced by "[hidden by Kovra]": as written, then
// form-encoded, then as a JSON string escapes it, then percent-encoded with lower-case hex digits,
// each form only when it differs from the forms already hidden. Scans run left to right without
// overlaps and never revisit replaced text. Base64 echoes are not matched: they depend on where
// the value falls in the encoded text.

#include <string>
#include <string_view>

namespace kovra::studio_connections {

inline constexpr std::string_view kHiddenMarker = "[hidden by Kovra]";

// `text` with every form of `secret` hidden; an empty secret changes nothing.
std::string hide_secret(std::string_view text, std::string_view secret);

}  // namespace kovra::studio_connections
