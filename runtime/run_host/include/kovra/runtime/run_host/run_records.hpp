#pragma once
// The small records the run service keeps outside the run journal: the run a resume continues,
// whether any work is active, a conversation's folder and attachments, a run's Studios, the agent
// limits stored as settings and the failure record of a run as the app sees it. Each call is one
// statement under the caller's store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::run_host {

// The error of a lookup that expected one row and found none.
inline constexpr std::string_view kNotFound = "not_found";

struct ResumableRun {
  std::string conversation_id;
  std::string status;
  std::string payload;  // the run's configuration
};

Result<ResumableRun> load_run_for_resume(store::Store::Locked& store, std::string_view run_id);
// A run or a submission is at work.
Result<bool> any_active_run(store::Store::Locked& store);

// The first folder recorded for a conversation stays.
Result<void> remember_conversation_folder(store::Store::Locked& store, std::string_view conversation_id,
                                          std::string_view path);
// Sets `$.studios` of the run's configuration to a non-empty array; anything else changes nothing.
Result<void> set_run_studios(store::Store::Locked& store, std::string_view run_id, const json::Value& studios);

struct RunAttachment {
  std::string path;
  std::string name;
  std::string kind;  // "file", anything else a folder
  bool operator==(const RunAttachment&) const = default;
};

// Newest first; only those that came from a remote peer when `remote_only`.
Result<std::vector<RunAttachment>> conversation_attachments(store::Store::Locked& store,
                                                            std::string_view conversation_id, bool remote_only);

inline constexpr std::size_t kRememberedAttachmentLimit = 20;

// The request's attachments (duplicates by path dropped), then remembered ones still usable as
// they were recorded while the list holds fewer than 20.
std::vector<RunAttachment> run_attachments(const std::vector<RunAttachment>& requested,
                                           const std::vector<RunAttachment>& remembered);

// A run's failure as the app receives it.
struct RunFailure {
  std::string code;
  std::string source;
  std::string title;
  std::string message;
  std::string detail;

  json::Object to_json() const;
};

// A positive whole number from a stored text: `fallback` when missing or unreadable, 1 for 0, at
// most `maximum`.
std::uint32_t bounded_count(const std::optional<std::string>& stored, std::uint32_t fallback, std::uint32_t maximum);

// The same from the metadata table's `key`.
Result<std::uint32_t> bounded_setting(store::Store::Locked& store, std::string_view key, std::uint32_t fallback,
                                      std::uint32_t maximum);

inline constexpr std::string_view kMaxDepthKey = "agents.max_depth";
inline constexpr std::string_view kMaxChildrenKey = "agents.max_children";

}  // namespace kovra::runtime::run_host
