#pragma once
// The provider-neutral chat request and stream of the provider client: what request composition
// hands to a wire codec, and what a codec reads back from a streamed answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/shared_text.hpp"

namespace kovra::agent_model {

// The eight wire adapters.
enum class AdapterKind : std::uint8_t { openai_resp, anthropic, gemini, deepseek, open_router, groq, xai, mistral };

// "openai_resp", "anthropic", ...
std::string_view name(AdapterKind kind);
// "OpenAIResp", "Anthropic", ... (the stored form)
std::string_view stored_name(AdapterKind kind);
std::optional<AdapterKind> adapter_kind_of(std::string_view lower_name);

// The address of one model request: adapter kind and model name. `fixed` names are chosen by the
// program, the others come from the run's settings.
struct ModelIdentity {
  AdapterKind adapter = AdapterKind::openai_resp;
  std::string model;
  bool fixed = false;
  bool operator==(const ModelIdentity&) const = default;
};

namespace chat {

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Binary {
  std::string content_type;
  SharedText data;       // base64, or the URL when `is_url`
  bool is_url = false;
  std::optional<std::string> name;
  bool operator==(const Binary&) const = default;
};
struct ToolCall {
  std::string call_id;
  std::string fn_name;
  json::Value fn_arguments;
  std::optional<std::vector<std::string>> thought_signatures;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResponse {
  std::string call_id;
  std::optional<std::string> fn_name;
  std::string content;
  bool operator==(const ToolResponse&) const = default;
};
struct ThoughtSignature {
  std::string signature;
  bool operator==(const ThoughtSignature&) const = default;
};
struct ReasoningContent {
  std::string text;
  bool operator==(const ReasoningContent&) const = default;
};
// A provider-native item passed through unchanged.
struct Custom {
  std::optional<ModelIdentity> model;
  json::Value data;
  bool operator==(const Custom&) const = default;
};

using ContentPart = std::variant<Text, Binary, ToolCall, ToolResponse, ThoughtSignature, ReasoningContent, Custom>;

// The stored JSON form: {"Text": ...}, {"ToolCall": {...}}, ...
json::Value to_value(const ContentPart& part);
Result<ContentPart> part_from_value(const json::Value& value);

enum class Role : std::uint8_t { system, user, assistant, tool };

struct Message {
  Role role = Role::user;
  std::vector<ContentPart> parts;
};

struct ToolDeclaration {
  std::string name;
  std::string description;
  json::Value parameters;  // JSON Schema object
  bool defer_loading = false;
};

struct Request {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolDeclaration> tools;
  // Provider-hosted tools in the provider's own form, declared after the functions.
  std::vector<json::Value> hosted_tools;
};

// One raw frame of a streamed answer (for server-sent events, one event's data), given to the
// frame hook before the codec reads it. `parsed` is null when the data is not JSON.
struct Frame {
  std::string_view data;
  const json::Value* parsed = nullptr;
};
using FrameHook = std::function<void(const Frame&)>;

struct Options {
  std::optional<std::uint32_t> max_output_tokens;
  // One of "none", "minimal", "low", "medium", "high", "xhigh", "max"; absent leaves the
  // provider's default.
  std::optional<std::string> reasoning_effort;
  std::vector<std::pair<std::string, std::string>> headers;
  json::Object extra_body;  // merged into the body at the top level, last
  std::chrono::milliseconds header_timeout{60000};
  std::chrono::milliseconds read_timeout{90000};
  FrameHook frame_hook;
};

enum class StopReason : std::uint8_t { completed, max_tokens, tool_call, content_filter, stop_sequence, other };
std::string_view name(StopReason reason);

struct Usage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const Usage&) const = default;
};
// {"prompt_tokens":..,"prompt_tokens_details":{"cached_tokens":..,"cache_creation_tokens":..},
//  "completion_tokens":..,"completion_tokens_details":{"reasoning_tokens":..},"total_tokens":..}
json::Value to_value(const Usage& usage);

struct Start {
  bool operator==(const Start&) const = default;
};
struct TextChunk {
  std::string text;
  bool operator==(const TextChunk&) const = default;
};
struct ReasoningChunk {
  std::string text;
  bool operator==(const ReasoningChunk&) const = default;
};
struct ThoughtSignatureChunk {
  std::string signature;
  bool operator==(const ThoughtSignatureChunk&) const = default;
};
// A piece of a tool call: `arguments` is a JSON string (a delta or the whole text so far) or an
// object.
struct ToolCallChunk {
  std::string call_id;
  std::string fn_name;
  json::Value arguments;
  bool operator==(const ToolCallChunk&) const = default;
};
struct End {
  std::optional<StopReason> stop_reason;
  std::optional<std::string> response_id;
  std::optional<Usage> usage;
  std::optional<std::vector<ContentPart>> parts;
  std::optional<std::string> reasoning;
  bool operator==(const End&) const = default;
};

using StreamEvent = std::variant<Start, TextChunk, ReasoningChunk, ThoughtSignatureChunk, ToolCallChunk, End>;

}  // namespace chat
}  // namespace kovra::agent_model
