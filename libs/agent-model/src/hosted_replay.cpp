// Replay of hosted transcripts and their canonical message parts.

#include "kovra/agent_model/hosted_replay.hpp"

#include "hosted_json.hpp"

namespace kovra::agent_model::hosted {

using agent_types::context::Part;
using detail::at;
using detail::text;

// Returns the provider's own items for replay when the message comes from the same model scope and
// hosted scope. An empty optional is not a failure; it means there is nothing to replay in this
// context.
Result<std::optional<std::vector<chat::ContentPart>>> replay_in_context(const agent_types::context::Message& m,
                                                                        std::string_view model_scope,
                                                                        std::string_view hosted_scope, bool latest) {
  using Out = std::optional<std::vector<chat::ContentPart>>;
  std::optional<agent_types::hosted::HostedTranscript> transcript;
  for (const auto& p : m.parts) {
    const auto* provider = p.get<Part::Provider>();
    if (provider == nullptr) continue;
    // The assignment is intended: the first provider part that reads as a transcript is kept, and
    // those that don't are passed over.
    if ((transcript = agent_types::hosted::HostedTranscript::from_value(provider->value))) break;
  }
  if (!transcript) return Out{};
  if (m.provider && *m.provider == model_scope && transcript->scope == hosted_scope) {
    std::vector<chat::ContentPart> parts;
    for (auto& item : transcript->replay_items()) parts.emplace_back(chat::Custom{std::nullopt, std::move(item)});
    return Out(std::move(parts));
  }
  // With a changed scope, an older message yields the empty optional, but the latest one can't if
  // it carries a continuation, since that is bound to the scope it began in.
  if (latest && transcript->continuation) {
    return Error::coded("hosted_continuation_identity_changed");
  }
  return Out{};
}

// Handles two item shapes: text and tool_use, or message and function_call. Other types are
// skipped, and without include_calls the calls are skipped unchecked. With it, one malformed call
// fails the whole conversion.
Result<std::vector<Part>> canonical_response_parts(const agent_types::hosted::HostedTranscript& t, bool include_calls) {
  std::vector<Part> parts;
  for (const auto& item : t.items) {
    const auto type = text(at(item, {"type"}));
    if (!type) continue;
    if (*type == "text") {
      parts.push_back(Part{Part::Text{std::string(text(at(item, {"text"})).value_or(""))}});
    } else if (*type == "message") {
      const auto* content = at(item, {"content"});
      if (content == nullptr || !content->is_array()) continue;
      for (const auto& c : content->get_array()) {
        if (text(at(c, {"type"})) == "output_text")
          parts.push_back(Part{Part::Text{std::string(text(at(c, {"text"})).value_or(""))}});
      }
    } else if (*type == "tool_use" && include_calls) {
      const auto id = text(at(item, {"id"}));
      if (!id) return Error::coded("tool_use_identity_missing");
      const auto name = text(at(item, {"name"}));
      if (!name) return Error::coded("tool_use_name_missing");
      const auto* input = at(item, {"input"});
      parts.push_back(
          Part{Part::Call{std::string(*id), std::string(*name), input ? *input : json::Value(nullptr), std::nullopt}});
    } else if (*type == "function_call" && include_calls) {
      const auto id = text(at(item, {"call_id"}));
      if (!id) return Error::coded("function_call_identity_missing");
      const auto name = text(at(item, {"name"}));
      if (!name) return Error::coded("function_call_name_missing");
      const auto arguments = text(at(item, {"arguments"}));
      if (!arguments) return Error::coded("function_call_arguments_missing");
      // Here the arguments are a string holding JSON, while tool_use carries its input as a JSON
      // value; parsing gives both kinds of call the same form.
      KOVRA_TRY(json::Value args, json::parse(*arguments));
      parts.push_back(Part{Part::Call{std::string(*id), std::string(*name), std::move(args), std::nullopt}});
    }
  }
  // Puts the paragraph breaks into the text itself, so plain joining reads well: "a", "", "b"
  // become "a", "", "\n\nb". Empty texts neither get a break nor count as seen, and a call between
  // two texts doesn't reset the flag.
  bool seen = false;
  for (auto& p : parts) {
    auto* t_part = p.get<Part::Text>();
    if (t_part == nullptr || t_part->text.empty()) continue;
    if (seen) t_part->text.insert(0, "\n\n");
    seen = true;
  }
  return parts;
}

}  // namespace kovra::agent_model::hosted
