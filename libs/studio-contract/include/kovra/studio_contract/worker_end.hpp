#pragma once
// How the Studio worker tells the runtime that a reply is its last: an action stuck past its
// deadline where no interrupt reaches, or a core out of memory for good, is answered and the
// worker then ends. The reply's result carries this member in its `_meta` (true), and the runtime
// waits for the end before it passes the reply on, so that the next call meets a new core rather
// than the closing pipe of this one. The member never leaves the runtime.

#include <string_view>

namespace kovra::studio_contract {

inline constexpr std::string_view kWorkerEndingMeta = "kovra.studio/ending";

}  // namespace kovra::studio_contract
