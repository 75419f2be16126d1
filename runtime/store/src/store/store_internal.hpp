#pragma once
// Shared by the store's own sources.

#include <string>
#include <string_view>
#include <system_error>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kIoErrorCode = "io";
inline constexpr std::string_view kBackupInvalidCode = "backup_invalid";

// An operating system error, worded as the platform words it.
inline Error os_error(int error_number) {
  return Error(std::string(kIoErrorCode),
               std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")");
}

}  // namespace kovra::runtime::store
