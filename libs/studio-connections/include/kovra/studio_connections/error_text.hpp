#pragma once
// The "code: sentence" text a core gets for a failed outside request, in the person's language,
// and the failures whose sentence carries a detail.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_connections {

// A failure of `code` whose sentence for the core carries `detail` (the transport's text, the
// service's refusal): its message is "<code>: <detail>", which the desktop also shows as it is.
Error detailed_failure(Error::Code code, std::string_view detail);

// The detail a failure was made with by detailed_failure; empty for any other failure.
std::string_view failure_detail(const Error& error);

// "<code>: <sentence>": the sentence of the error's code names the connection (`name`) and carries
// the failure's detail where it has a place for one.
std::string error_text(const Error& error, bool english, std::string_view name);

}  // namespace kovra::studio_connections
