// The Chat Completions wire protocol with the dialects of DeepSeek, OpenRouter, Groq, xAI and
// Mistral: POST {base}chat/completions with "stream": true, answered by chunk frames and a
// closing "[DONE]".

#include <map>

#include "codec_internal.hpp"

namespace kovra::agent_model::codec {

namespace {

using namespace chat;

// Where a dialect's streamed reasoning text arrives.
std::string_view reasoning_field(AdapterKind dialect) {
  // DeepSeek, xAI and Mistral share the default name. A wrong name here would drop the reasoning
  // silently, as read_delta takes a missing member for no text.
  switch (dialect) {
    case AdapterKind::open_router:
    case AdapterKind::groq: return "reasoning";
    default: return "reasoning_content";
  }
}

// A reason not listed becomes other. An empty reason does not get this far, since read checks for
// it first.
StopReason chat_stop_of(std::string_view reason) {
  if (reason == "stop") return StopReason::completed;
  if (reason == "length") return StopReason::max_tokens;
  if (reason == "tool_calls" || reason == "function_call") return StopReason::tool_call;
  if (reason == "content_filter") return StopReason::content_filter;
  return StopReason::other;
}

// Takes texts, binaries and custom parts and skips the remaining kinds, so the array can come out
// empty; encode_message then sends no message.
json::Value user_content(const Message& m, BodyBinaries& binaries) {
  json::Array content;
  for (const auto& part : m.parts) {
    if (const auto* t = std::get_if<Text>(&part)) {
      content.push_back(json::Object{{"type", "text"}, {"text", t->text}});
    } else if (const auto* b = std::get_if<Binary>(&part)) {
      // A URL is passed through, while data becomes a data URL. For a PNG the prefix is
      // "data:image/png;base64,", and write puts the payload right behind it inside the same JSON
      // string.
      json::Value url =
          b->is_url ? json::Value(jstr(b->data)) : binaries.slot("data:" + b->content_type + ";base64,", b->data);
      content.push_back(json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", std::move(url)}}}});
    } else if (const auto* custom = std::get_if<Custom>(&part)) {
      content.push_back(custom->data);
    }
  }
  return content;
}

// Handles one request and its streamed answer. read passes each delta on at once and also adds it
// to text_, reasoning_ or calls_, from which emit_end builds the final parts. These buffers are
// never cleared, so an object reads a single answer.
class ChatCompletions final : public Codec {
 public:
  ChatCompletions(AdapterKind dialect, std::string provider) : dialect_(dialect), stream_(std::move(provider)) {}

  Result<WireRequest> encode(const ModelIdentity& model, const Request& request,
                             const Options& options) const override {
    json::Object body;
    body.emplace("model", model.model);
    json::Array messages;
    // The system text travels as the first message, as this protocol has no separate member for
    // it.
    if (!request.system.empty()) messages.push_back(json::Object{{"role", "system"}, {"content", request.system}});
    BodyBinaries binaries;
    for (const auto& m : request.messages) encode_message(m, messages, binaries);
    body.emplace("messages", std::move(messages));
    if (!request.tools.empty() || !request.hosted_tools.empty()) {
      json::Array tools;
      for (const auto& t : request.tools) {
        json::Object fn;
        fn.emplace("name", t.name);
        fn.emplace("description", t.description);
        fn.emplace("parameters", t.parameters);
        tools.push_back(json::Object{{"type", "function"}, {"function", std::move(fn)}});
      }
      for (const auto& h : request.hosted_tools) tools.push_back(h);
      body.emplace("tools", std::move(tools));
    }
    // Without a caller's limit the member is left out and the provider's own default applies.
    if (options.max_output_tokens) body.emplace("max_tokens", *options.max_output_tokens);
    if (options.reasoning_effort) add_effort(body, *options.reasoning_effort);
    body.emplace("stream", true);
    // Asks the provider to report usage in the stream; read picks it up from whichever frame
    // carries it.
    body.emplace("stream_options", json::Object{{"include_usage", true}});
    merge_extra(body, options.extra_body);
    return WireRequest{"chat/completions", binaries.write(body)};
  }

  Result<void> read(const sse::Event& event, const json::Value* frame, std::vector<StreamEvent>& out) override {
    // The closing mark is not JSON, so it has to be recognised from the raw event data before the
    // frame is looked at.
    if (event.data == "[DONE]") {
      emit_end(out);
      return ok();
    }
    if (frame == nullptr) return ok();
    KOVRA_TRY_VOID(stream_.open(*frame, "id", out));
    // Read before the choices are checked, because the frame that brings the usage may have an
    // empty choices array and would otherwise be skipped.
    if (const auto* usage = member(frame, "usage"); usage && usage->is_object()) read_usage(*usage);
    const auto* choices = member(frame, "choices");
    if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return ok();
    // Only the first choice is followed.
    const json::Value& choice = choices->get_array().front();
    if (const auto* delta = member(choice, "delta")) read_delta(*delta, out);
    if (const std::string_view reason = text_of(member(choice, "finish_reason")); !reason.empty()) {
      // Remembered and not sent yet, since the usage frame can still follow the finish reason.
      stop_reason_ = chat_stop_of(reason);
    }
    return ok();
  }

  void finish(std::vector<StreamEvent>& out) override {
    // Without a finish reason the body broke off early, so no End is sent and ended() stays false.
    // After "[DONE]" this call changes nothing, as emit_end runs only once.
    if (stop_reason_) emit_end(out);  // a provider that ends the body without "[DONE]"
  }

  bool ended() const override { return ended_; }

 private:
  // One tool call while its fragments arrive. The arguments stay raw text until emit_end parses
  // them.
  struct Pending {
    std::string id;
    std::string name;
    std::string arguments;
  };

  // OpenRouter takes the effort inside a reasoning object. For DeepSeek, "none" turns thinking off
  // through a member of its own, and other values go out as reasoning_effort, which is also the
  // form for the remaining dialects.
  void add_effort(json::Object& body, const std::string& effort) const {
    switch (dialect_) {
      case AdapterKind::open_router: body.emplace("reasoning", json::Object{{"effort", effort}}); break;
      case AdapterKind::deepseek:
        if (effort == "none") {
          body.emplace("thinking", json::Object{{"type", "disabled"}});
        } else {
          body.emplace("reasoning_effort", effort);
        }
        break;
      default: body.emplace("reasoning_effort", effort); break;
    }
  }

  // One message can become several: each tool response needs its own entry with its call id, so a
  // tool message with three responses adds three. Parts of other kinds in a tool message are not
  // sent.
  void encode_message(const Message& m, json::Array& messages, BodyBinaries& binaries) const {
    if (m.role == Role::tool) {
      for (const auto& part : m.parts) {
        if (const auto* r = std::get_if<ToolResponse>(&part)) {
          messages.push_back(json::Object{{"role", "tool"}, {"tool_call_id", r->call_id}, {"content", r->content}});
        }
      }
      return;
    }
    if (m.role != Role::assistant) {
      json::Value content = user_content(m, binaries);
      // Nothing that can be sent is left, so the message is dropped instead of going out with
      // empty content.
      if (content.as_array().empty()) return;
      messages.push_back(
          json::Object{{"role", m.role == Role::system ? "system" : "user"}, {"content", std::move(content)}});
      return;
    }
    // An assistant turn is flattened: its texts are joined without a separator, so "a" and "b"
    // become "ab", and the order between text and tool calls is lost.
    std::string text;
    std::string reasoning;
    json::Array calls;
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) text += t->text;
      if (const auto* r = std::get_if<ReasoningContent>(&part)) reasoning += r->text;
      if (const auto* c = std::get_if<ToolCall>(&part)) {
        json::Object fn;
        fn.emplace("name", c->fn_name);
        // The protocol carries arguments as JSON text inside a string, so an object is serialized
        // first. Arguments that are already a string stay as they are; serializing them would add
        // a second layer of quotes.
        fn.emplace("arguments", c->fn_arguments.is_string() ? c->fn_arguments : json::Value(compact(c->fn_arguments)));
        calls.push_back(json::Object{{"id", c->call_id}, {"type", "function"}, {"function", std::move(fn)}});
      }
    }
    json::Object msg;
    msg.emplace("role", "assistant");
    msg.emplace("content", text);
    // DeepSeek's thinking mode needs the reasoning of a turn with tool calls sent back.
    if (dialect_ == AdapterKind::deepseek && !reasoning.empty() && !calls.empty())
      msg.emplace("reasoning_content", reasoning);
    if (!calls.empty()) msg.emplace("tool_calls", std::move(calls));
    messages.push_back(std::move(msg));
  }

  // Replaces the whole usage record, unlike a merge: a count missing from the latest usage frame
  // ends up unset even if an earlier frame had it.
  void read_usage(const json::Value& u) {
    Usage out;
    out.prompt_tokens = count_of(member(u, "prompt_tokens"));
    out.cached_tokens = count_of(member(member(u, "prompt_tokens_details"), "cached_tokens"));
    // Fallback for providers that report cache hits as a top-level count instead of in the details
    // object.
    if (!out.cached_tokens) out.cached_tokens = count_of(member(u, "prompt_cache_hit_tokens"));
    out.completion_tokens = count_of(member(u, "completion_tokens"));
    out.reasoning_tokens = count_of(member(member(u, "completion_tokens_details"), "reasoning_tokens"));
    out.total_tokens = count_of(member(u, "total_tokens"));
    usage_ = out;
  }

  // Handles reasoning, then text, then tool calls, so a delta holding several of them yields its
  // events in that order. Empty strings produce no event for reasoning and text.
  void read_delta(const json::Value& delta, std::vector<StreamEvent>& out) {
    if (const std::string_view r = text_of(member(delta, reasoning_field(dialect_))); !r.empty()) {
      stream_.saw_output = true;
      reasoning_ += r;
      out.push_back(ReasoningChunk{std::string(r)});
    }
    if (const std::string_view t = text_of(member(delta, "content")); !t.empty()) {
      stream_.saw_output = true;
      text_ += t;
      out.push_back(TextChunk{std::string(t)});
    }
    const auto* calls = member(delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) return;
    for (const auto& c : calls->get_array()) {
      stream_.saw_output = true;
      // A call without an index is filed behind the existing ones: with entries 0 and 1 present it
      // gets 2.
      const auto index = count_of(member(c, "index")).value_or(calls_.size());
      Pending& p = calls_[index];
      // Later fragments often lack the id and name, so an empty value must not overwrite the one
      // already known.
      if (const std::string_view id = text_of(member(c, "id")); !id.empty()) p.id = std::string(id);
      const auto* fn = member(c, "function");
      const std::string_view name = text_of(member(fn, "name"));
      if (!name.empty()) p.name = std::string(name);
      const std::string_view args = text_of(member(fn, "arguments"));
      // Only the arguments accumulate across fragments; id and name are replaced.
      p.arguments += args;
      // Sends the remembered id, so that fragments without one can still be matched to their call,
      // but the name only if this fragment has it.
      out.push_back(ToolCallChunk{p.id, std::string(name), json::Value(jstr(args))});
    }
  }

  // Can be reached from both "[DONE]" and finish, so the ended_ check keeps End from being sent
  // twice.
  void emit_end(std::vector<StreamEvent>& out) {
    if (ended_) return;
    End end;
    bool called = !calls_.empty();
    end.stop_reason = stop_reason_;
    // Some answers finish with "stop" although they contain tool calls. They are reported as
    // tool_call; other reasons, such as max_tokens, are kept, and so is an unset one.
    if (called && stop_reason_ == StopReason::completed) end.stop_reason = StopReason::tool_call;
    if (!stream_.response_id.empty()) end.response_id = stream_.response_id;
    end.usage = usage_;
    std::vector<ContentPart> parts;
    if (!reasoning_.empty()) parts.push_back(ReasoningContent{reasoning_});
    if (!text_.empty()) parts.push_back(Text{text_});
    // The map is ordered by index, so calls come out in the provider's order even if their
    // fragments were interleaved.
    for (auto& [index, p] : calls_)
      parts.push_back(ToolCall{p.id, p.name, arguments_from_text(p.arguments), std::nullopt});
    end.parts = std::move(parts);
    if (!reasoning_.empty()) end.reasoning = reasoning_;
    out.push_back(std::move(end));
    ended_ = true;
  }

  AdapterKind dialect_;
  ChunkStream stream_;
  std::string text_;
  std::string reasoning_;
  std::map<std::uint64_t, Pending> calls_;
  // Stays unset if no frame reported usage, and End passes that on.
  std::optional<Usage> usage_;
  std::optional<StopReason> stop_reason_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_chat_completions(AdapterKind dialect, std::string provider) {
  return std::make_unique<ChatCompletions>(dialect, std::move(provider));
}

}  // namespace kovra::agent_model::codec
