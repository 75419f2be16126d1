#pragma once
// Fresh random identifiers: version 4 UUIDs as 36 lowercase characters.

#include <string>

namespace kovra::tools_files {

std::string new_id();

}  // namespace kovra::tools_files
