/*
 * Lets the JSON record readers turn a grant into protocol::Permissions. Including
 * attachment_codecs.hpp brings in what the nested `attachments` need, and limits such as
 * kMaxOrigins are not applied by this table.
 */
#pragma once
// Field tables of the records in permissions.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/attachment_codecs.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::Permissions> : Record<runtime::protocol::Permissions> {
  using T = runtime::protocol::Permissions;
  static constexpr std::string_view name = "Permissions";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // A grant with version, revision and mode alone reads with shell disabled, network false,
    // empty lists and no workspace; one without mode fails, although the struct starts out as
    // read_only.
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
