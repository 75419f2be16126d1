#pragma once
// The Studio icon: its image type from its name, and the check of its bytes that gives the `data:`
// URL under which it is kept and shown.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

inline constexpr std::size_t kMaxIconBytes = 262144;

// "image/png", "image/webp" or "image/svg+xml" by the name's ending (ASCII case ignored); nothing
// for any other name.
std::optional<std::string_view> icon_mime(std::string_view path);

// "data:{type};base64,{bytes}" once the bytes are at most 256 KiB and match the type's signature.
// Fails with code "studio_icon_invalid".
Result<std::string> icon_data_url(std::string_view path, std::string_view bytes);

inline constexpr std::string_view kIconInvalidCode = "studio_icon_invalid";

}  // namespace kovra::studio_contract
