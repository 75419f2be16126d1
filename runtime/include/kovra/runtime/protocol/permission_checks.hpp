#pragma once
// The checks a task grant from outside must pass before any tool sees it, and its effective
// form: a full-access grant reaches the whole file system, the host shell, the network and the
// desktop.

#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::protocol {

inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxOrigins = 32;
inline constexpr std::size_t kMaxMcpTools = 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;

// The first rule the grant breaks, with its sentence; attachments are checked on disk.
Result<void> validate_permissions(const Permissions& grant);

// The grant as the tools apply it.
Permissions effective_permissions(Permissions grant);

}  // namespace kovra::runtime::protocol
