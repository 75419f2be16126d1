// The Gemini wire protocol: POST {base}v1beta/models/{model}:streamGenerateContent?alt=sse, each
// frame a partial GenerateContentResponse; the answer ends with the body.

#include <map>

#include "codec_internal.hpp"

namespace kovra::agent_model::codec {

namespace {

using namespace chat;

// The result has three outcomes: a positive budget, a budget of 0 for "none", and nullopt for an
// effort the table does not hold. The last two differ in encode: 0 is still sent, as a
// thinkingConfig with thoughts off, while nullopt leaves thinkingConfig out.
std::optional<std::int64_t> gemini_thinking_budget(std::string_view effort) {
  if (effort == "none") return 0;
  if (effort == "minimal") return 512;
  if (effort == "low") return 1024;
  if (effort == "medium") return 8192;
  if (effort == "high") return 24576;
  if (effort == "xhigh" || effort == "max") return 32768;
  return std::nullopt;
}

// STOP is the reason for a plain answer and for one that asks for tools, so `called` decides
// between them: STOP with a call seen gives tool_call. The flag counts for STOP alone; MAX_TOKENS
// after a call stays max_tokens.
StopReason gemini_stop_of(std::string_view reason, bool called) {
  if (reason == "STOP") return called ? StopReason::tool_call : StopReason::completed;
  if (reason == "MAX_TOKENS") return StopReason::max_tokens;
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" ||
      reason == "SPII" || reason == "IMAGE_SAFETY") {
    return StopReason::content_filter;
  }
  return StopReason::other;
}

// encode is const and uses none of the members. The read side gathers one answer in them: read
// adds to them frame by frame and finish turns them into End. Nothing resets them, so an instance
// reads a single answer.
class Gemini final : public Codec {
 public:
  explicit Gemini(std::string provider) : stream_(std::move(provider)) {}

  Result<WireRequest> encode(const ModelIdentity& model, const Request& request,
                             const Options& options) const override {
    // A function response names its function; the name comes from the call it answers.
    std::map<std::string, std::string> call_names;
    // The map is filled from all messages before parts_of runs, so a response finds its call
    // wherever that stands. If a call id occurs twice, the later name stays.
    for (const auto& m : request.messages) {
      for (const auto& p : m.parts) {
        if (const auto* c = std::get_if<ToolCall>(&p)) call_names[c->call_id] = c->fn_name;
      }
    }
    json::Object body;
    if (!request.system.empty()) {
      json::Object system;
      system.emplace("parts", json::Array{json::Object{{"text", request.system}}});
      body.emplace("systemInstruction", std::move(system));
    }
    BodyBinaries binaries;
    json::Array contents;
    std::string_view last_role;
    for (const auto& m : request.messages) {
      // Two roles go out: assistant becomes "model", and everything else, system and tool messages
      // included, becomes "user".
      const std::string_view role = m.role == Role::assistant ? "model" : "user";
      json::Array parts = parts_of(m, call_names, binaries);
      // A message with nothing to send is skipped before last_role is touched. For user, empty
      // assistant, user, the two user messages therefore still merge into one content.
      if (parts.empty()) continue;
      // Neighbouring messages of one role share a content: two tool answers in a row become one
      // "user" entry with both parts. last_role starts empty and is set only after a push, so a
      // match means contents has a last element.
      if (role == last_role) {
        auto& existing = contents.back().as_object()["parts"].as_array();
        for (auto& p : parts) existing.push_back(std::move(p));
        continue;
      }
      json::Object content;
      content.emplace("role", jstr(role));
      content.emplace("parts", std::move(parts));
      contents.push_back(std::move(content));
      last_role = role;
    }
    body.emplace("contents", std::move(contents));
    if (!request.tools.empty() || !request.hosted_tools.empty()) {
      json::Array tools;
      if (!request.tools.empty()) {
        json::Array declarations;
        for (const auto& t : request.tools) {
          json::Object d;
          d.emplace("name", t.name);
          d.emplace("description", t.description);
          d.emplace("parameters", t.parameters);
          declarations.push_back(std::move(d));
        }
        tools.push_back(json::Object{{"functionDeclarations", std::move(declarations)}});
      }
      for (const auto& h : request.hosted_tools) tools.push_back(h);
      body.emplace("tools", std::move(tools));
    }
    json::Object config;
    if (options.max_output_tokens) config.emplace("maxOutputTokens", *options.max_output_tokens);
    if (options.reasoning_effort) {
      // This tests whether a budget exists, not whether it is nonzero, so the 0 of "none" gets
      // through.
      if (const auto budget = gemini_thinking_budget(*options.reasoning_effort)) {
        json::Object thinking;
        thinking.emplace("thinkingBudget", *budget);
        thinking.emplace("includeThoughts", *budget != 0);
        config.emplace("thinkingConfig", std::move(thinking));
      }
    }
    if (!config.empty()) body.emplace("generationConfig", std::move(config));
    merge_extra(body, options.extra_body);
    // The write must come last and use the same `binaries` that parts_of filled, since the body
    // holds only placeholders until then.
    return WireRequest{"v1beta/models/" + model.model + ":streamGenerateContent?alt=sse", binaries.write(body)};
  }

  Result<void> read(const sse::Event&, const json::Value* frame, std::vector<StreamEvent>& out) override {
    if (frame == nullptr) return ok();
    // open runs before anything else is taken from the frame, so that Start precedes the first
    // chunk and an error frame returns its failure here.
    KOVRA_TRY_VOID(stream_.open(*frame, "responseId", out));
    if (const auto* usage = member(frame, "usageMetadata"); usage && usage->is_object()) {
      Usage u;
      u.prompt_tokens = count_of(member(usage, "promptTokenCount"));
      u.cached_tokens = count_of(member(usage, "cachedContentTokenCount"));
      u.completion_tokens = count_of(member(usage, "candidatesTokenCount"));
      u.reasoning_tokens = count_of(member(usage, "thoughtsTokenCount"));
      u.total_tokens = count_of(member(usage, "totalTokenCount"));
      // Each usage object replaces the one before it and counts are not summed, so End reports the
      // last one received.
      usage_ = u;
    }
    const auto* candidates = member(frame, "candidates");
    // A frame without candidates is valid, for instance one with usage alone, which has been
    // stored by now.
    if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) return ok();
    const json::Value& candidate = candidates->get_array().front();
    if (const auto* parts = member(member(candidate, "content"), "parts"); parts && parts->is_array()) {
      for (const auto& p : parts->get_array()) read_part(p, out);
    }
    if (const std::string_view reason = text_of(member(candidate, "finishReason")); !reason.empty()) {
      // The reason is only noted here. End waits for finish, so usage or parts in later frames
      // still get into it.
      finish_reason_ = std::string(reason);
    }
    return ok();
  }

  void finish(std::vector<StreamEvent>& out) override {
    // Without a finish reason no End goes out and ended() stays false, which marks an answer that
    // was cut off. The ended_ test makes a second call do nothing, as parts_ has been moved from
    // by then.
    if (ended_ || !finish_reason_) return;
    End end;
    end.stop_reason = gemini_stop_of(*finish_reason_, called_);
    if (!stream_.response_id.empty()) end.response_id = stream_.response_id;
    end.usage = usage_;
    std::vector<ContentPart> parts;
    // The whole text becomes one part placed before the calls, whatever order they arrived in.
    if (!text_.empty()) parts.push_back(Text{text_});
    for (auto& p : parts_) parts.push_back(std::move(p));
    end.parts = std::move(parts);
    if (!reasoning_.empty()) end.reasoning = reasoning_;
    out.push_back(std::move(end));
    ended_ = true;
  }

  bool ended() const override { return ended_; }

 private:
  // Each part maps to at most one JSON part. Kinds with no branch here add nothing, so the result
  // can be empty, which encode checks for.
  static json::Array parts_of(const Message& m, const std::map<std::string, std::string>& call_names,
                              BodyBinaries& binaries) {
    json::Array out;
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        out.push_back(json::Object{{"text", t->text}});
      } else if (const auto* b = std::get_if<Binary>(&part)) {
        json::Object data;
        data.emplace("mimeType", b->content_type);
        if (b->is_url) {
          data.emplace("fileUri", jstr(b->data));
          out.push_back(json::Object{{"fileData", std::move(data)}});
        } else {
          data.emplace("data", binaries.slot("", b->data));
          out.push_back(json::Object{{"inlineData", std::move(data)}});
        }
      } else if (const auto* call = std::get_if<ToolCall>(&part)) {
        json::Object fc;
        fc.emplace("name", call->fn_name);
        // `args` is always sent as an object: arguments held as a string or null go out as {}.
        fc.emplace("args", call->fn_arguments.is_object() ? call->fn_arguments : json::Value(json::Object{}));
        json::Object p;
        p.emplace("functionCall", std::move(fc));
        if (call->thought_signatures && !call->thought_signatures->empty()) {
          p.emplace("thoughtSignature", call->thought_signatures->front());
        }
        out.push_back(std::move(p));
      } else if (const auto* r = std::get_if<ToolResponse>(&part)) {
        std::string name = r->fn_name.value_or("");
        // The response's own name wins. The map is asked only when that is missing or empty, and
        // if the call is unknown too, the name stays empty.
        if (name.empty()) {
          if (auto it = call_names.find(r->call_id); it != call_names.end()) name = it->second;
        }
        json::Object fr;
        fr.emplace("name", name);
        fr.emplace("response", json::Object{{"content", r->content}});
        out.push_back(json::Object{{"functionResponse", std::move(fr)}});
      } else if (const auto* custom = std::get_if<Custom>(&part)) {
        out.push_back(custom->data);
      }
    }
    return out;
  }

  // A part is taken as a function call first and as text otherwise. One with neither can still
  // carry a signature, which is passed on alone.
  void read_part(const json::Value& p, std::vector<StreamEvent>& out) {
    const std::string_view signature = text_of(member(p, "thoughtSignature"));
    if (const auto* call = member(p, "functionCall"); call && call->is_object()) {
      stream_.saw_output = true;
      called_ = true;
      std::string id(text_of(member(call, "id")));
      // parts_ holds only calls, so its size numbers them: without ids from the server, the first
      // call is call_0 and the second call_1.
      if (id.empty()) id = "call_" + std::to_string(parts_.size());
      const std::string name(text_of(member(call, "name")));
      const json::Value* args = member(call, "args");
      const json::Value arguments = args && args->is_object() ? *args : json::Value(json::Object{});
      // A call arrives whole in one part, so one chunk carries its id, name and complete
      // arguments.
      out.push_back(ToolCallChunk{id, name, arguments});
      std::optional<std::vector<std::string>> sigs;
      if (!signature.empty()) {
        sigs = std::vector<std::string>{std::string(signature)};
        out.push_back(ThoughtSignatureChunk{std::string(signature)});
      }
      // The signature is kept with its call as well as streamed, because parts_of sends it back
      // beside the functionCall when the call is replayed.
      parts_.push_back(ToolCall{id, name, arguments, std::move(sigs)});
      return;
    }
    const auto* text = member(p, "text");
    if (text == nullptr || !text->is_string()) {
      if (!signature.empty()) out.push_back(ThoughtSignatureChunk{std::string(signature)});
      return;
    }
    stream_.saw_output = true;
    const auto* thought = member(p, "thought");
    // Only a boolean true marks reasoning; a missing flag or one of another type leaves the text
    // in the answer.
    if (thought && thought->is_bool() && thought->get_bool()) {
      reasoning_ += text_of(text);
      out.push_back(ReasoningChunk{std::string(text_of(text))});
    } else {
      text_ += text_of(text);
      out.push_back(TextChunk{std::string(text_of(text))});
    }
    if (!signature.empty()) out.push_back(ThoughtSignatureChunk{std::string(signature)});
  }

  ChunkStream stream_;
  std::string text_;
  std::string reasoning_;
  std::vector<ContentPart> parts_;
  std::optional<Usage> usage_;
  std::optional<std::string> finish_reason_;
  bool called_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_gemini(std::string provider) { return std::make_unique<Gemini>(std::move(provider)); }

}  // namespace kovra::agent_model::codec
