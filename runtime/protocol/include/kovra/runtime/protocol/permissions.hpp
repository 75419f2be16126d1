#pragma once
// The task grant as the desktop protocol carries it: the grant record of the tools library, read
// with the reading rules of the protocol (members absent from a grant read as their defaults;
// counts, lengths and uniqueness are the schema's to check).

#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::protocol {

using PermissionMode = tools_common::permissions::PermissionMode;
using ShellAccess = tools_common::permissions::ShellMode;
using Attachment = tools_common::permissions::Attachment;
using Permissions = tools_common::permissions::Permissions;
using tools_common::permissions::kPermissionModeNames;

}  // namespace kovra::runtime::protocol
