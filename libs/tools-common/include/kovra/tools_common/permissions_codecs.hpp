#pragma once
// Field tables of the task grant and its attachments. A grant read from any road (a request, a
// stored run, a relayed command) fills `origins`, `desktop` and `mcp_tools` with their defaults
// when absent; counts, lengths and uniqueness are the schema's and the grant check's.
// Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::json {

template <>
struct Codec<tools_common::permissions::Attachment> : Record<tools_common::permissions::Attachment> {
  using T = tools_common::permissions::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("name", &T::name), required("kind", &T::kind));
  }
};

template <>
struct Codec<tools_common::permissions::Permissions> : Record<tools_common::permissions::Permissions> {
  using T = tools_common::permissions::Permissions;
  static constexpr std::string_view name = "Permissions";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(
        required("version", &T::version), required("revision", &T::revision), required("mode", &T::mode),
        defaulted("origins", &T::origins), defaulted("desktop", &T::desktop),
        defaulted("temporary_input_source", &T::temporary_input_source), defaulted("mcp_tools", &T::mcp_tools),
        optional("workspace", &T::workspace), optional("working_directory", &T::working_directory),
        defaulted("attachments", &T::attachments), defaulted("shell", &T::shell), defaulted("network", &T::network),
        defaulted("keep_preview", &T::keep_preview));
  }
};

}  // namespace kovra::json
