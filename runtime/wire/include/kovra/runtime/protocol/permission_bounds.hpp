#pragma once
// Whether asked permissions lie within a grant: the one comparison behind the hosting grant, the
// remote methods' checks and the stored run scopes of remote commands.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::protocol {

inline constexpr std::string_view kGrantExceeded = "remote_grant_exceeded";
inline constexpr std::string_view kAttachmentRequiresImport = "remote_attachment_requires_import";

// The asked permissions in their effective form, when they lie within the grant. Both are read as
// task grants and validated first (asked, then grant), and a full-access record is widened before
// it is compared. Fails with the reader's or the validation's text, "remote_grant_exceeded" at the
// first member that asks for more (mode, the flags, then shell, workspace and origins unless the
// grant is full access, then the MCP tools), or "remote_attachment_requires_import" when
// attachments are asked for.
Result<json::Object> permissions_within(const json::Value& asked, const json::Value& grant);

}  // namespace kovra::runtime::protocol
