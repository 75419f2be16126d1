#pragma once
// What a sanitized worker asks of the address sanitizer (sanitizer_settings.cpp, linked only into
// sanitized builds): a small quarantine of freed blocks, so the worker's data size stays near a
// plain build's and its data-size limit can allow for it.

#include <cstddef>

#define KOVRA_WORKER_QUARANTINE_MIB 32

namespace kovra::studio_worker {

inline constexpr std::size_t kSanitizerQuarantineBytes = std::size_t{KOVRA_WORKER_QUARANTINE_MIB} << 20;

}  // namespace kovra::studio_worker
