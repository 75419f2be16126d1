#pragma once
// Which repository URLs a fetch accepts: https without credentials in the authority, ssh, and the
// short user@host:path form. Plain http, git, file and ext URLs, local paths, upper-case schemes
// and anything that could be read as an option are refused.

#include <string_view>

namespace kovra::git {

bool valid_url(std::string_view url);

}  // namespace kovra::git
