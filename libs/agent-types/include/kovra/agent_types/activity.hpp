#pragma once
// What an agent is doing right now, for display: a kind of the activity catalog and the few
// parameters its wording needs. The runtime and the interfaces word the same record from the same
// catalog, each in its reader's language.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"


namespace kovra::agent_types::activity {

enum class ActivityPhase : std::uint8_t {
  running,
  long_,  // written "long": the activity has run long enough for its sentence to add its time
};

// The wordable kinds and the parameter names each kind's templates use, in catalog order.
struct KindInfo {
  std::string_view kind;
  std::span<const std::string_view> params;
};

namespace detail {
inline constexpr std::array<std::string_view, 0> kNoParams{};
inline constexpr std::array<std::string_view, 1> kQuery{"query"};
inline constexpr std::array<std::string_view, 1> kFile{"file"};
inline constexpr std::array<std::string_view, 1> kAgent{"agent"};
inline constexpr std::array<std::string_view, 2> kAppTool{"app", "tool"};
inline constexpr std::array<std::string_view, 1> kApp{"app"};
inline constexpr std::array<std::string_view, 1> kTool{"tool"};
inline constexpr std::array<std::string_view, 1> kFolder{"folder"};
inline constexpr std::array<std::string_view, 1> kCommand{"command"};
inline constexpr std::array<std::string_view, 1> kSkill{"skill"};
}  // namespace detail

inline constexpr std::array<KindInfo, 34> kinds = {{
    {"thinking", detail::kNoParams},
    {"search_web", detail::kQuery},
    {"search_web_any", detail::kNoParams},
    {"read_results", detail::kQuery},
    {"search_data", detail::kQuery},
    {"search_images", detail::kQuery},
    {"read_file", detail::kFile},
    {"read_conversation", detail::kNoParams},
    {"ask_you", detail::kNoParams},
    {"schedule", detail::kNoParams},
    {"delegate", detail::kAgent},
    {"message_agent", detail::kAgent},
    {"build_website", detail::kNoParams},
    {"run_code", detail::kNoParams},
    {"create_document", detail::kFile},
    {"create_image", detail::kNoParams},
    {"use_app", detail::kAppTool},
    {"connect_app", detail::kApp},
    {"read_data", detail::kNoParams},
    {"write_data", detail::kNoParams},
    {"use_device", detail::kNoParams},
    {"use_tool", detail::kTool},
    {"list_folder", detail::kFolder},
    {"find_files", detail::kQuery},
    {"search_files", detail::kQuery},
    {"edit_file", detail::kFile},
    {"write_file", detail::kFile},
    {"run_command", detail::kCommand},
    {"manage_process", detail::kNoParams},
    {"view_page", detail::kNoParams},
    {"use_browser", detail::kNoParams},
    {"view_screen", detail::kNoParams},
    {"use_skill", detail::kSkill},
    {"search_conversation", detail::kQuery},
}};

struct Activity {
  std::string kind;
  ActivityPhase phase = ActivityPhase::running;
  std::map<std::string, std::string> params;  // ordered by key bytes
  std::optional<std::uint32_t> elapsed_seconds;

  // Kind "thinking", no params.
  static Activity thinking();
  // Kind "use_tool" with "tool" = the tool's readable name, for tools without wording of their own.
  static Activity use_tool(std::string_view tool_name);
  // An activity of `kind` whose params hold every pair, each value passed through `cut`.
  static Activity with_params(std::string_view kind,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> params);

  static kovra::Result<Activity> from_json(std::string_view text);
  static kovra::Result<Activity> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const Activity&) const = default;
};

// A tool or app name turned into words: 'list_MCP_tools' -> 'List MCP tools'.
std::string readable_name(std::string_view name);

// White space collapsed to single spaces and trimmed; longer than 60 characters becomes its first
// 59 characters (trailing space removed) and "…".
std::string cut(std::string_view text);

// The template with every "{key}" replaced, one key after another in ascending key order.
std::string fill(std::string_view templ, const std::map<std::string, std::string>& values);

// The lower-case host of a URL for display, or none.
std::optional<std::string> site(std::string_view url);

// The activity of a provider-hosted step, or none when the step is not shown.
std::optional<Activity> hosted(const hosted::HostedActivity& event);

// The sentence for the activity in a locale of the catalog: the "self" group without `who`, the
// "agent" group (naming the agent through "{who}") with it; none when the catalog lacks the wording.
std::optional<std::string> sentence(const json::Value& catalog, std::string_view locale,
                                    const Activity& activity,
                                    std::optional<std::string_view> who = std::nullopt);

}  // namespace kovra::agent_types::activity
