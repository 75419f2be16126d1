#pragma once
// Whether a run's desktop tool may touch the screen now: the person allows the computer in
// Settings, this computer can run the capture helper, and a screen is shared. Each refusal is the
// error the tool's result is made from; a setup the person has to act on is an observation
// failure with its own code and Vietnamese title and message.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::computer {

inline constexpr std::string_view kUnsupportedText = "Máy này chưa hỗ trợ điều khiển máy tính.";

// The check, in its fixed order; the connected case costs one status query.
async::Task<Result<void>> evaluate(std::shared_ptr<services::RuntimeServices> services);

}  // namespace kovra::runtime::computer
