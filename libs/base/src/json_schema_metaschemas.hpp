#pragma once
// The draft 2020-12 meta-schemas, compiled into the library.

#include <memory>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::json_schema::detail {

// The meta-schema published at `uri` (no fragment), parsed once per process; nullptr for any
// other URI.
std::shared_ptr<const json::Value> published_metaschema(std::string_view uri);

}  // namespace kovra::json_schema::detail
