#pragma once
// The steps of a run start that check the person's project and folders: the project the run works
// in, its root applied to the grant, a new work folder named from the prompt, and the check of a
// resumed run. The project rows themselves are read by the store (`store/projects.hpp`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/session/subsystems.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::session {

inline constexpr std::string_view kProjectArchived = "Dự án đã lưu trữ. Khôi phục dự án trước khi tiếp tục.";
inline constexpr std::string_view kResumeRefused = "Chỉ tiếp tục tác vụ bị gián đoạn trong đúng hội thoại.";

// The snapshot of the project a new run works in (null for none): the conversation's project or
// the requested one, not archived, its folder still the one recorded.
Result<json::Value> project_for_run(store::Store::Locked& store, const std::optional<std::string>& conversation_id,
                                    const std::optional<std::string>& project_id);

// The project's root becomes the grant's folder; a grant that named no folder gets the sandboxed
// shell unless it is full access or asked for a shell already.
Result<void> apply_root_to_permissions(protocol::Permissions& grant, const json::Value& project);

// A new task folder under `base` named from the prompt's first line and a digest of `seed`. The
// name is always one plain folder name: no "/", no NUL, never "." or "..".
std::filesystem::path task_title(const std::filesystem::path& base, std::string_view prompt, std::string_view seed);

// A resume must name an interrupted or failed run of the same conversation.
Result<void> check_resume(store::Store::Locked& store, const std::optional<std::string>& conversation_id,
                          std::string_view resume_run_id);

inline constexpr std::string_view kOtherAccount = "Hội thoại thuộc tài khoản khác.";

// The binding offered for work done on this device, before an account is known.
json::Value desktop_binding();
// The binding offered for a run with `cloud_context` (the MCP catalog's identity and generation):
// its identity, when not empty, is the account the run is done for.
json::Value desktop_binding(const json::Object& cloud_context);
// The MCP catalog's identity and generation now, under its lock: a run's cloud context, and what
// the binding offered for a submission is built from.
json::Object catalog_context(const Subsystems& subsystems);
// The identity a cloud context names; empty when it names none.
std::string_view context_identity(const json::Value& cloud_context);

// Whether a stored binding (or a run's cloud context) admits `offered`: the same non-empty
// identity, or, when it names no identity, no agent or business either.
bool bindings_match(const json::Value& stored, const json::Value& offered);

// A run in an existing conversation works for the account the conversation belongs to: its stored
// binding and its latest run's cloud context must both admit `offered`.
Result<void> check_conversation_account(store::Store::Locked& store, std::string_view conversation_id,
                                        const json::Value& offered);

}  // namespace kovra::runtime::session
