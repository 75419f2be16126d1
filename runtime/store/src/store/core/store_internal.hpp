#pragma once
// Shared by the store's own sources.

#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kIoErrorCode = "io";
inline constexpr std::string_view kBackupInvalidCode = "backup_invalid";

// An operating system error, worded as the platform words it.
inline Error os_error(int error_number) { return Error::coded(kIoErrorCode, fd::os_text(error_number)); }

}  // namespace kovra::runtime::store
