#pragma once
// The conversation history tools: conversation_search finds original history and stored tool
// outputs by text through the journal's search, conversation_read reads one original source by a
// selector (the person's original requests, an exact entry, entries after a sequence, a stored
// output, an action) and shows it as historical evidence that authorizes nothing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/tools.hpp"

namespace kovra::agent_core::history_tools {

inline constexpr std::string_view kSearchName = "conversation_search";
inline constexpr std::string_view kReadName = "conversation_read";

inline constexpr std::string_view kCancelled = "history_cancelled";
inline constexpr std::string_view kUnknownTool = "Unknown history tool";
inline constexpr std::string_view kInvalidRequestCursor = "Invalid request cursor";
inline constexpr std::string_view kRequestPagingUnsupported = "This host does not support original request paging";
inline constexpr std::string_view kInvalidImageIndex = "Invalid image index";
inline constexpr std::string_view kImageIntegrity = "Historical image integrity check failed";
inline constexpr std::string_view kInvalidEntryShape = "Invalid history entry shape";
inline constexpr std::string_view kNoImageAtIndex =
    "This entry has no image at the requested index. Select a sequence and image_index advertised in image_refs.";
inline constexpr std::string_view kNoImageMessage =
    "This entry has no image message. Select a sequence and image_index advertised in image_refs.";
inline constexpr std::string_view kImageBytesGone = "This entry retains an image reference but not its original bytes.";

// The definition of conversation_search (`search`) or conversation_read; the two flags say
// whether the journal answering the read supports the `after_sequence` and `action_ref` selectors.
agent_types::ToolDefinition definition(bool search, bool after_sequence, bool action_ref);

// The model-safe form of a stored message, in which the history tools show every message.
using SourceProjection = std::function<agent_types::context::Message(const agent_types::context::Message&)>;

// The body of conversation_read for one call's arguments in one conversation.
ports::Task<Result<ToolResult>> read(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                     std::string session_id, json::Value arguments);

class HistoryTool final : public ports::Tool {
 public:
  HistoryTool(std::shared_ptr<ports::ContextStore> journal, bool search, SourceProjection projection);

  // Asks the journal for its read selectors on every call.
  agent_types::ToolDefinition definition() const override;
  // Fails with "history_cancelled" when the run is cancelled before the call starts or while a
  // read waits, and with "Unknown history tool" for any other tool name.
  ports::Task<Result<ToolResult>> execute(agent_types::Invocation invocation, ports::ExecuteContext context) override;

 private:
  std::shared_ptr<ports::ContextStore> journal_;
  bool search_;
  SourceProjection projection_;
};

// The two history tools of an agent: conversation_search, then conversation_read.
std::vector<std::shared_ptr<ports::Tool>> tools(const std::shared_ptr<ports::ContextStore>& journal,
                                                const SourceProjection& projection);

// What every agent registers for the history tools (engine::BuiltinTools::history).
std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&)> builtin(
    SourceProjection projection);

}  // namespace kovra::agent_core::history_tools
