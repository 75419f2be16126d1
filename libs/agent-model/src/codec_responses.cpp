// The Responses wire protocol: POST {base}responses with "stream": true, answered by
// "response.*" frames.

#include <map>

#include <boost/json/monotonic_resource.hpp>

#include "codec_internal.hpp"

namespace kovra::agent_model::codec {

namespace {

using namespace chat;

// A URL is passed through as it is. Inline data gets a placeholder whose prefix makes it a data
// URL, such as data:image/png;base64, followed by the data, which is joined in only when the body
// is written.
json::Value data_url(const Binary& b, BodyBinaries& binaries) {
  if (b.is_url) return jstr(b.data);
  return binaries.slot("data:" + b.content_type + ";base64,", b.data);
}

// `content` should live in `sp` too: Boost.JSON moves an array in without copying only when both
// sides use the same storage.
json::Value message_item(std::string_view role, json::Array content, const boost::json::storage_ptr& sp) {
  json::Object item(sp);
  item.emplace("type", "message");
  item.emplace("role", jstr(role));
  item.emplace("content", std::move(content));
  return item;
}

// Every value is made in the storage of `input`, so that none is copied when it moves in.
void encode_message(const Message& message, json::Array& input, BodyBinaries& binaries) {
  const boost::json::storage_ptr& sp = input.storage();
  const bool assistant = message.role == Role::assistant;
  const std::string_view role = message.role == Role::system ? "system" : assistant ? "assistant" : "user";
  json::Array content(sp);
  // Text and binaries gather in `content` as one message item, while calls, tool outputs and
  // custom items stand directly in `input`. Flushing before each of those keeps the order: text,
  // call, text becomes message, function_call, message. With nothing gathered no item is pushed,
  // so two calls in a row have no empty message between them.
  auto flush = [&] {
    if (!content.empty()) input.push_back(message_item(role, std::move(content), sp));
    // The moved-from array is replaced by a fresh one in the same storage, ready for the parts
    // that follow.
    content = json::Array(sp);
  };
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<Text>(&part)) {
      json::Object c(sp);
      // The content type depends on who spoke: assistant text is replayed as output, and user and
      // system text is input.
      c.emplace("type", assistant ? "output_text" : "input_text");
      c.emplace("text", t->text);
      content.push_back(std::move(c));
    } else if (const auto* b = std::get_if<Binary>(&part)) {
      json::Object c(sp);
      // This is a prefix test: image/png goes out as input_image, application/pdf as input_file.
      if (b->content_type.rfind("image/", 0) == 0) {
        c.emplace("type", "input_image");
        c.emplace("image_url", data_url(*b, binaries));
      } else {
        c.emplace("type", "input_file");
        if (b->name) c.emplace("filename", *b->name);
        c.emplace("file_data", data_url(*b, binaries));
      }
      content.push_back(std::move(c));
    } else if (const auto* call = std::get_if<ToolCall>(&part)) {
      flush();
      json::Object item(sp);
      item.emplace("type", "function_call");
      item.emplace("call_id", call->call_id);
      item.emplace("name", call->fn_name);
      // The protocol carries arguments as JSON text inside a string, so an object is written out
      // compactly first. A string is taken to be that text already; encoding it again would quote
      // it twice.
      item.emplace("arguments",
                   call->fn_arguments.is_string() ? call->fn_arguments : json::Value(compact(call->fn_arguments)));
      input.push_back(std::move(item));
    } else if (const auto* r = std::get_if<ToolResponse>(&part)) {
      flush();
      json::Object item(sp);
      item.emplace("type", "function_call_output");
      // The call id alone ties the output to its call, so no function name has to be looked up.
      item.emplace("call_id", r->call_id);
      item.emplace("output", r->content);
      input.push_back(std::move(item));
    } else if (const auto* custom = std::get_if<Custom>(&part)) {
      flush();
      input.push_back(custom->data);  // hosted replays, reasoning items, tool search items
    }
    // Reasoning text and bare thought signatures cannot be replayed on this protocol: its
    // reasoning travels as encrypted reasoning items (custom parts).
  }
  // Parts after the last call, or a message of text alone, are still waiting in `content` and
  // would be lost without this.
  flush();
}

json::Value tool_value(const ToolDeclaration& tool) {
  json::Object t;
  t.emplace("type", "function");
  t.emplace("name", tool.name);
  t.emplace("description", tool.description);
  t.emplace("parameters", tool.parameters);
  t.emplace("strict", false);
  // The key is written only when set, so an ordinary declaration does not mention it.
  if (tool.defer_loading) t.emplace("defer_loading", true);
  return t;
}

// A call decides the result only when the status is "completed". An answer cut at
// max_output_tokens after a call reports max_tokens, so the limit is not hidden by the call. A
// missing status gives other.
StopReason responses_stop_of(const json::Value& response, bool called) {
  const std::string_view status = text_of(member(response, "status"));
  if (status == "incomplete") {
    const std::string_view reason = text_of(member(member(response, "incomplete_details"), "reason"));
    if (reason == "max_output_tokens") return StopReason::max_tokens;
    if (reason == "content_filter") return StopReason::content_filter;
    return StopReason::other;
  }
  if (status == "completed") return called ? StopReason::tool_call : StopReason::completed;
  return StopReason::other;
}

// member and count_of both accept null, so a missing details object needs no check: its count
// stays empty instead of becoming zero.
Usage usage_of(const json::Value* u) {
  Usage out;
  out.prompt_tokens = count_of(member(u, "input_tokens"));
  out.cached_tokens = count_of(member(member(u, "input_tokens_details"), "cached_tokens"));
  out.completion_tokens = count_of(member(u, "output_tokens"));
  out.reasoning_tokens = count_of(member(member(u, "output_tokens_details"), "reasoning_tokens"));
  out.total_tokens = count_of(member(u, "total_tokens"));
  return out;
}

// The streamed chunks and the final End come from different sources: chunks from the delta frames,
// End from the full response in the closing frame. The members therefore hold only what links
// frames together, not the text so far. They are never reset, so an instance reads one answer.
class Responses final : public Codec {
 public:
  explicit Responses(std::string provider) : provider_(std::move(provider)) {}

  Result<WireRequest> encode(const ModelIdentity& model, const Request& request,
                             const Options& options) const override {
    // The body lives only until it is written: its values come from one arena, freed at once.
    boost::json::monotonic_resource arena;
    // The pointer does not own the arena. The arena is declared before body and input so that it
    // is destroyed after them; values must not outlive this function.
    const boost::json::storage_ptr sp(&arena);
    json::Object body(sp);
    body.emplace("model", model.model);
    if (!request.system.empty()) body.emplace("instructions", request.system);
    BodyBinaries binaries;
    json::Array input(sp);
    for (const auto& m : request.messages) encode_message(m, input, binaries);
    // Both use the arena, so the whole input moves in without a copy.
    body.emplace("input", std::move(input));
    if (!request.tools.empty() || !request.hosted_tools.empty()) {
      json::Array tools(sp);
      for (const auto& t : request.tools) tools.push_back(tool_value(t));
      for (const auto& h : request.hosted_tools) tools.push_back(h);
      body.emplace("tools", std::move(tools));
    }
    if (options.max_output_tokens) body.emplace("max_output_tokens", *options.max_output_tokens);
    if (options.reasoning_effort) {
      json::Object reasoning(sp);
      // The effort goes out as the caller gave it, with no table of known values. A summary is
      // requested for every effort but "none".
      reasoning.emplace("effort", *options.reasoning_effort);
      if (*options.reasoning_effort != "none") reasoning.emplace("summary", "auto");
      body.emplace("reasoning", std::move(reasoning));
    }
    body.emplace("stream", true);
    merge_extra(body, options.extra_body);
    // The body is turned into text here, with the binaries put in, so the result no longer depends
    // on the arena.
    return WireRequest{"responses", binaries.write(body)};
  }

  // The frame's own type field selects the branch, not the SSE event. Types without a branch are
  // ignored and return ok, so a new kind of frame does not break the stream.
  Result<void> read(const sse::Event&, const json::Value* frame, std::vector<StreamEvent>& out) override {
    if (frame == nullptr) return ok();
    const std::string_view type = text_of(member(frame, "type"));
    // The flag tells frame_failure whether output had already been seen when the error came, which
    // is why the branches below set it before they emit.
    if (type == "error" || type == "response.failed") return frame_failure(provider_, *frame, saw_output_);
    if (type == "response.created") {
      // The id is kept as a fallback for end_of, in case the closing response has none.
      response_id_ = std::string(text_of(member(member(frame, "response"), "id")));
      out.push_back(Start{});
      return ok();
    }
    if (type == "response.output_text.delta") {
      saw_output_ = true;
      out.push_back(TextChunk{std::string(text_of(member(frame, "delta")))});
      return ok();
    }
    if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
      saw_output_ = true;
      out.push_back(ReasoningChunk{std::string(text_of(member(frame, "delta")))});
      return ok();
    }
    if (type == "response.output_item.added") {
      const auto* item = member(frame, "item");
      // Other items need nothing here, since end_of finds them in the closing response.
      if (text_of(member(item, "type")) != "function_call") return ok();
      saw_output_ = true;
      const std::string item_id(text_of(member(item, "id")));
      // The key is the item id because argument deltas name the item, not the call. If item fc_1
      // has call id call_9, a later delta for fc_1 is sent on as a chunk of call_9.
      Pending& call = calls_[item_id];
      call.call_id = std::string(text_of(member(item, "call_id")));
      call.name = std::string(text_of(member(item, "name")));
      out.push_back(ToolCallChunk{call.call_id, call.name, json::Value(jstr(text_of(member(item, "arguments"))))});
      return ok();
    }
    if (type == "response.function_call_arguments.delta") {
      saw_output_ = true;
      const auto it = calls_.find(std::string(text_of(member(frame, "item_id"))));
      // A delta for an item that was never announced still goes out, with an empty call id.
      const std::string call_id = it == calls_.end() ? std::string() : it->second.call_id;
      // The name went out with the opening chunk and is left empty here. The value is a string
      // holding a fragment of JSON text, which need not parse by itself.
      out.push_back(ToolCallChunk{call_id, "", json::Value(jstr(text_of(member(frame, "delta"))))});
      return ok();
    }
    if (type == "response.completed" || type == "response.incomplete") {
      const auto* response = member(frame, "response");
      // Without a response object there is nothing to build End from, so none is sent and ended()
      // stays false.
      if (response == nullptr) return ok();
      out.push_back(end_of(*response));
      ended_ = true;
    }
    return ok();
  }

  // Nothing is left to do when the body ends: End goes out with the closing frame. If that frame
  // never came, ended() is still false.
  void finish(std::vector<StreamEvent>&) override {}
  bool ended() const override { return ended_; }

 private:
  struct Pending {
    std::string call_id;
    std::string name;
  };

  // The parts follow the order of the output array, so replaying them through encode_message keeps
  // reasoning, text and calls in sequence.
  End end_of(const json::Value& response) const {
    End end;
    std::vector<ContentPart> parts;
    std::string reasoning;
    bool called = false;
    if (const auto* output = member(response, "output"); output && output->is_array()) {
      for (const auto& item : output->get_array()) {
        const std::string_view type = text_of(member(item, "type"));
        if (type == "message") {
          const auto* content = member(item, "content");
          if (content == nullptr || !content->is_array()) continue;
          for (const auto& c : content->get_array()) {
            if (text_of(member(c, "type")) == "output_text")
              parts.push_back(Text{std::string(text_of(member(c, "text")))});
          }
        } else if (type == "function_call") {
          called = true;
          // The arguments arrive as text and are converted here, whereas the streamed chunks pass
          // the raw text on.
          parts.push_back(ToolCall{std::string(text_of(member(item, "call_id"))),
                                   std::string(text_of(member(item, "name"))),
                                   arguments_from_text(text_of(member(item, "arguments"))), std::nullopt});
        } else {
          // A reasoning item is used twice: its summary text is joined into the readable
          // reasoning, and the item itself is kept whole below, since the protocol can only take
          // it back in that form.
          if (type == "reasoning") {
            if (const auto* summary = member(item, "summary"); summary && summary->is_array()) {
              for (const auto& s : summary->get_array()) reasoning += text_of(member(s, "text"));
            }
          }
          parts.push_back(Custom{std::nullopt, item});  // replayed as it came
        }
      }
    }
    // This has to follow the loop, which finds out whether a call was made.
    end.stop_reason = responses_stop_of(response, called);
    const std::string_view id = text_of(member(response, "id"));
    if (!id.empty()) {
      end.response_id = std::string(id);
    } else if (!response_id_.empty()) {
      end.response_id = response_id_;
    }
    // Without a usage object the field stays unset, so unknown usage can be told from a count of
    // zero.
    if (const auto* usage = member(response, "usage"); usage && usage->is_object()) end.usage = usage_of(usage);
    end.parts = std::move(parts);
    if (!reasoning.empty()) end.reasoning = std::move(reasoning);
    return end;
  }

  std::string provider_;
  std::string response_id_;
  std::map<std::string, Pending> calls_;
  bool saw_output_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_responses(std::string provider) { return std::make_unique<Responses>(std::move(provider)); }

}  // namespace kovra::agent_model::codec
