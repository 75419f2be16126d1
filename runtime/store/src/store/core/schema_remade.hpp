#pragma once
// The log records of the start's check of the schema: what it made again, and what it could not.

#include <string_view>

namespace kovra::runtime::store::migrations {

// `found`: "missing", or "changed" for an object stored with another definition.
void log_remade(std::string_view kind, std::string_view name, std::string_view found);
void log_unmade(std::string_view kind, std::string_view name, std::string_view error);

}  // namespace kovra::runtime::store::migrations
