#pragma once
// The one failure of the host functions: the message is the text of the Error the core sees.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_worker_host {

inline constexpr std::string_view kHostErrorCode = "studio_worker_host";

inline Error host_failure(std::string text) { return Error::coded(kHostErrorCode, std::move(text)); }

}  // namespace kovra::studio_worker_host
