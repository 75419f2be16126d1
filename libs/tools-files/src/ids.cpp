// Identifiers of the files tool: version 4 UUIDs.

#include "kovra/tools_files/ids.hpp"

#include "kovra/base/uuid.hpp"

namespace kovra::tools_files {

std::string new_id() { return uuid::v4(); }

}  // namespace kovra::tools_files
