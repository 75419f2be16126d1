#pragma once
// Shared by the store's own sources.

#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Every commit of the store syncs the log (SQLite's FULL), so a write once answered outlasts a
// power cut; the open sets it. Only the history index's feeder commits at NORMAL, and only while
// it holds the store (history_index.cpp).
inline constexpr std::string_view kSynchronised = "PRAGMA synchronous=FULL";
inline constexpr std::int64_t kFullSynchronous = 2;

inline constexpr std::string_view kIoErrorCode = "io";
inline constexpr std::string_view kBackupInvalidCode = "backup_invalid";

// An operating system error, worded as the platform words it.
inline Error os_error(int error_number) { return Error::coded(kIoErrorCode, fd::os_text(error_number)); }

}  // namespace kovra::runtime::store
