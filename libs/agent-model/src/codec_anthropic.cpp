// The Anthropic Messages wire protocol: POST {base}messages with "stream": true, answered by
// message_* and content_block_* frames.

#include <map>

#include "codec_internal.hpp"

namespace kovra::agent_model::codec {

namespace {

using namespace chat;

// Output budget when the caller gives none: the protocol requires one.
constexpr std::uint32_t kDefaultMaxTokens = 8192;

// Unknown words give no budget either, and encode then leaves the thinking member out.
std::optional<std::uint32_t> thinking_budget(std::string_view effort) {
  if (effort == "minimal") return 1024;
  if (effort == "low") return 2048;
  if (effort == "medium") return 8192;
  if (effort == "high") return 16384;
  if (effort == "xhigh") return 32768;
  if (effort == "max") return 63999;
  return std::nullopt;  // "none"
}

json::Value text_block(std::string_view text) {
  json::Object b;
  b.emplace("type", "text");
  b.emplace("text", jstr(text));
  return b;
}

// The blocks of one message. A reasoning text and the signature that follows it form one
// thinking block.
json::Array blocks_of(const Message& message, BodyBinaries& binaries) {
  json::Array blocks;
  std::optional<std::string> thinking;
  // Does nothing when there is neither text nor signature. A signature alone still makes a block,
  // with empty thinking text. The reset keeps the same text from being written again by the next
  // flush.
  auto flush_thinking = [&](std::optional<std::string> signature) {
    if (!thinking && !signature) return;
    json::Object b;
    b.emplace("type", "thinking");
    b.emplace("thinking", thinking.value_or(""));
    b.emplace("signature", signature.value_or(""));
    blocks.push_back(std::move(b));
    thinking.reset();
  };
  for (const auto& part : message.parts) {
    if (const auto* r = std::get_if<ReasoningContent>(&part)) {
      // Two reasoning texts in a row stay two blocks; the first is closed without a signature.
      if (thinking) flush_thinking(std::nullopt);
      thinking = r->text;
      continue;
    }
    if (const auto* s = std::get_if<ThoughtSignature>(&part)) {
      flush_thinking(s->signature);
      continue;
    }
    // Closes an open thinking block before any other part is added, which keeps the blocks in the
    // order of the parts.
    if (thinking) flush_thinking(std::nullopt);
    if (const auto* t = std::get_if<Text>(&part)) {
      // Empty texts are dropped. A message made only of them yields no blocks, and encode then
      // skips it.
      if (!t->text.empty()) blocks.push_back(text_block(t->text));
    } else if (const auto* b = std::get_if<Binary>(&part)) {
      json::Object source;
      if (b->is_url) {
        source.emplace("type", "url");
        source.emplace("url", jstr(b->data));
      } else {
        source.emplace("type", "base64");
        source.emplace("media_type", b->content_type);
        // Base64 data goes in as a placeholder, so the JSON tree does not carry the payload. The
        // prefix is empty because the media type has its own member here.
        source.emplace("data", binaries.slot("", b->data));
      }
      json::Object block;
      // A prefix test: "image/png" makes an image block, "application/pdf" a document block.
      block.emplace("type", b->content_type.rfind("image/", 0) == 0 ? "image" : "document");
      block.emplace("source", std::move(source));
      blocks.push_back(std::move(block));
    } else if (const auto* call = std::get_if<ToolCall>(&part)) {
      json::Object block;
      block.emplace("type", "tool_use");
      block.emplace("id", call->call_id);
      block.emplace("name", call->fn_name);
      // The protocol wants an object as input. Arguments that were kept as a string because they
      // did not parse are replaced by {}.
      block.emplace("input", call->fn_arguments.is_object() ? call->fn_arguments : json::Value(json::Object{}));
      blocks.push_back(std::move(block));
    } else if (const auto* resp = std::get_if<ToolResponse>(&part)) {
      json::Object block;
      block.emplace("type", "tool_result");
      block.emplace("tool_use_id", resp->call_id);
      block.emplace("content", resp->content);
      blocks.push_back(std::move(block));
    } else if (const auto* custom = std::get_if<Custom>(&part)) {
      // Sent back unchanged. This is how blocks that stop_block stored as Custom return to the
      // provider.
      blocks.push_back(custom->data);
    }
  }
  if (thinking) flush_thinking(std::nullopt);
  return blocks;
}

// Reasons not listed here become other, so a new one from the provider does not fail the stream.
StopReason stop_of(std::string_view reason) {
  if (reason == "end_turn") return StopReason::completed;
  if (reason == "max_tokens") return StopReason::max_tokens;
  if (reason == "tool_use") return StopReason::tool_call;
  if (reason == "stop_sequence") return StopReason::stop_sequence;
  if (reason == "refusal") return StopReason::content_filter;
  return StopReason::other;
}

// encode is const and leaves the object untouched, while read gathers the answer frame by frame:
// blocks are opened, filled and closed by index, closed ones become parts, and message_stop sends
// everything in one End. Nothing resets the gathered state, so one object reads one answer.
class Anthropic final : public Codec {
 public:
  explicit Anthropic(std::string provider) : provider_(std::move(provider)) {}

  Result<WireRequest> encode(const ModelIdentity& model, const Request& request,
                             const Options& options) const override {
    json::Object body;
    body.emplace("model", model.model);
    body.emplace("max_tokens", options.max_output_tokens.value_or(kDefaultMaxTokens));
    if (!request.system.empty()) body.emplace("system", request.system);
    // The protocol knows only user and assistant turns: tool results and system-role items
    // (such as tool additions) travel in user turns; neighbouring turns of one role are joined.
    BodyBinaries binaries;
    json::Array messages;
    // Empty until the first message is added, so it cannot match a role while messages is still
    // empty, and the back() below is valid. It views string literals, which outlive the loop.
    std::string_view last_role;
    for (const auto& m : request.messages) {
      const std::string_view role = m.role == Role::assistant ? "assistant" : "user";
      json::Array blocks = blocks_of(m, binaries);
      // Skipped before last_role changes: a user message, an assistant message without blocks and
      // another user message still join into one user turn.
      if (blocks.empty()) continue;
      if (role == last_role) {
        auto& content = messages.back().as_object()["content"].as_array();
        for (auto& b : blocks) content.push_back(std::move(b));
        continue;
      }
      json::Object msg;
      msg.emplace("role", jstr(role));
      msg.emplace("content", std::move(blocks));
      messages.push_back(std::move(msg));
      last_role = role;
    }
    body.emplace("messages", std::move(messages));
    if (!request.tools.empty() || !request.hosted_tools.empty()) {
      json::Array tools;
      for (const auto& t : request.tools) {
        json::Object tool;
        tool.emplace("name", t.name);
        tool.emplace("description", t.description);
        tool.emplace("input_schema", t.parameters);
        if (t.defer_loading) tool.emplace("defer_loading", true);
        tools.push_back(std::move(tool));
      }
      // Hosted tools are already in the provider's own form and are copied as they are.
      for (const auto& h : request.hosted_tools) tools.push_back(h);
      body.emplace("tools", std::move(tools));
    }
    if (options.reasoning_effort) {
      if (const auto budget = thinking_budget(*options.reasoning_effort)) {
        json::Object thinking;
        thinking.emplace("type", "enabled");
        thinking.emplace("budget_tokens", *budget);
        body.emplace("thinking", std::move(thinking));
      }
    }
    body.emplace("stream", true);
    // Runs after the codec's own members are in place, so the caller's values win, and before the
    // body is written.
    merge_extra(body, options.extra_body);
    return WireRequest{"messages", binaries.write(body)};
  }

  // Events without a JSON frame are ignored, and so are frame types not named below, such as
  // pings. Only failure frames return an error.
  Result<void> read(const sse::Event&, const json::Value* frame, std::vector<StreamEvent>& out) override {
    if (frame == nullptr) return ok();
    const std::string_view type = text_of(member(frame, "type"));
    if (type == "error" || (member(frame, "error") && member(frame, "error")->is_object())) {
      return frame_failure(provider_, *frame, saw_output_);
    }
    if (type == "message_start") {
      const auto* message = member(frame, "message");
      response_id_ = std::string(text_of(member(message, "id")));
      // Usage comes in two places: the input counts here and the output count with message_delta.
      // read_usage fills in both without losing the earlier values.
      read_usage(member(message, "usage"));
      out.push_back(Start{});
    } else if (type == "content_block_start") {
      start_block(*frame, out);
    } else if (type == "content_block_delta") {
      delta(*frame, out);
    } else if (type == "content_block_stop") {
      stop_block(*frame);
    } else if (type == "message_delta") {
      const std::string_view reason = text_of(member(member(frame, "delta"), "stop_reason"));
      // Held until message_stop, because End is sent only then.
      if (!reason.empty()) stop_reason_ = stop_of(reason);
      read_usage(member(frame, "usage"));
    } else if (type == "message_stop") {
      End end;
      end.stop_reason = stop_reason_;
      if (!response_id_.empty()) end.response_id = response_id_;
      // The protocol reports cached input apart from input_tokens, so the total has to add all
      // four. With 100 input, 900 read from cache, none written to it and 50 output tokens, it is
      // 1050. Counts that never arrived add 0.
      usage_.total_tokens = usage_.prompt_tokens.value_or(0) + usage_.cached_tokens.value_or(0) +
                            usage_.cache_creation_tokens.value_or(0) + usage_.completion_tokens.value_or(0);
      end.usage = usage_;
      // Moves the collected parts out, so they can be delivered only once.
      end.parts = std::move(parts_);
      if (!reasoning_.empty()) end.reasoning = reasoning_;
      out.push_back(std::move(end));
      ended_ = true;
    }
    return ok();
  }

  // A body that stops before message_stop gets no End event, and ended() stays false so that the
  // caller can notice.
  void finish(std::vector<StreamEvent>&) override {}
  bool ended() const override { return ended_; }

 private:
  struct Block {
    json::Value start;  // the content_block as it started
    std::string text;   // text, thinking, or the input JSON text
    std::string signature;
  };

  // Only counts present in the frame are set; others keep their value. The provider's counts are
  // cumulative, so a later one replaces the earlier and must not be added to it.
  void read_usage(const json::Value* u) {
    if (u == nullptr || !u->is_object()) return;
    if (auto v = count_of(member(u, "input_tokens"))) usage_.prompt_tokens = v;
    if (auto v = count_of(member(u, "cache_read_input_tokens"))) usage_.cached_tokens = v;
    if (auto v = count_of(member(u, "cache_creation_input_tokens"))) usage_.cache_creation_tokens = v;
    if (auto v = count_of(member(u, "output_tokens"))) usage_.completion_tokens = v;
  }

  // Opens the block that later deltas refer to by index. For a tool call, the id and name are
  // announced here with empty arguments; the argument chunks that follow carry the id but no name.
  void start_block(const json::Value& frame, std::vector<StreamEvent>& out) {
    const auto index = count_of(member(frame, "index")).value_or(0);
    const auto* block = member(frame, "content_block");
    Block& b = blocks_[index];
    b.start = block ? *block : json::Value(json::Object{});
    const std::string_view type = text_of(member(block, "type"));
    if (type == "tool_use") {
      saw_output_ = true;
      out.push_back(ToolCallChunk{std::string(text_of(member(block, "id"))),
                                  std::string(text_of(member(block, "name"))), json::Value(json::String())});
    } else if (type == "text") {
      // Text that comes with the start frame begins the buffer, so the deltas append to it.
      b.text = std::string(text_of(member(block, "text")));
      if (!b.text.empty()) out.push_back(TextChunk{b.text});
    }
  }

  void delta(const json::Value& frame, std::vector<StreamEvent>& out) {
    const auto index = count_of(member(frame, "index")).value_or(0);
    Block& b = blocks_[index];
    const auto* d = member(frame, "delta");
    const std::string_view type = text_of(member(d, "type"));
    saw_output_ = true;
    if (type == "text_delta") {
      const std::string_view text = text_of(member(d, "text"));
      b.text += text;
      out.push_back(TextChunk{std::string(text)});
    } else if (type == "thinking_delta") {
      const std::string_view text = text_of(member(d, "thinking"));
      b.text += text;
      // Collected twice on purpose: the block's text becomes its own part, while reasoning_ runs
      // across all thinking blocks of the answer.
      reasoning_ += text;
      out.push_back(ReasoningChunk{std::string(text)});
    } else if (type == "signature_delta") {
      b.signature += text_of(member(d, "signature"));
      out.push_back(ThoughtSignatureChunk{std::string(text_of(member(d, "signature")))});
    } else if (type == "input_json_delta") {
      // A fragment is usually not valid JSON by itself, for example {"pa followed by th":"x"}. It
      // is passed on as a string, and the joined text is parsed when the block stops.
      const std::string_view partial = text_of(member(d, "partial_json"));
      b.text += partial;
      out.push_back(ToolCallChunk{std::string(text_of(member(b.start, "id"))), "", json::Value(jstr(partial))});
    }
  }

  // Parts are added in the order in which blocks stop. A stop for an index that was never opened
  // is ignored.
  void stop_block(const json::Value& frame) {
    const auto index = count_of(member(frame, "index")).value_or(0);
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return;
    // Moved out before the erase, which destroys the map entry.
    Block b = std::move(it->second);
    blocks_.erase(it);
    const std::string_view type = text_of(member(b.start, "type"));
    if (type == "text") {
      parts_.push_back(Text{std::move(b.text)});  // citations are the hosted capture's concern
    } else if (type == "thinking") {
      // The signature follows its reasoning text directly, because blocks_of relies on that order
      // to join the two into one thinking block again.
      parts_.push_back(ReasoningContent{std::move(b.text)});
      parts_.push_back(ThoughtSignature{std::move(b.signature)});
    } else if (type == "tool_use") {
      parts_.push_back(ToolCall{std::string(text_of(member(b.start, "id"))),
                                std::string(text_of(member(b.start, "name"))), arguments_from_text(b.text),
                                std::nullopt});
    } else {
      // Redacted thinking and hosted tool blocks go back as they came.
      json::Value whole = b.start;
      // The input of a hosted tool call arrives as deltas after the start frame, so the stored
      // block gets the joined text as its input. Without deltas, the input from the start frame
      // stays.
      if (whole.is_object() && type == "server_tool_use" && !b.text.empty()) {
        whole.as_object()["input"] = arguments_from_text(b.text);
      }
      parts_.push_back(Custom{std::nullopt, std::move(whole)});
    }
  }

  std::string provider_;
  std::string response_id_;
  // Blocks that have started but not stopped, by the index in the frames.
  std::map<std::uint64_t, Block> blocks_;
  std::vector<ContentPart> parts_;
  std::string reasoning_;
  Usage usage_;
  // Unset until a message_delta frame brings a reason, and End then carries it as unset.
  std::optional<StopReason> stop_reason_;
  bool saw_output_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_anthropic(std::string provider) { return std::make_unique<Anthropic>(std::move(provider)); }

}  // namespace kovra::agent_model::codec
