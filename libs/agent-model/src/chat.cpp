// Names of the chat types and the stored JSON form of content parts.

#include "kovra/agent_model/chat.hpp"

#include <array>

namespace kovra::agent_model {

namespace {

// Converts content parts to and from tagged JSON objects, writes token usage as JSON, and names
// adapter kinds and stop reasons. A part becomes an object with one member whose key is the
// variant, and part_from_value reads that form back, returning an error for a wrong shape. The
// name arrays are indexed by enum value, so their order has to follow the enumerators: reordering
// either side silently renames values. Model identities inside Custom parts go through
// identity_value on the way out and identity_from on the way in.
constexpr std::array<std::string_view, 8> kAdapterNames = {"openai_resp", "anthropic", "gemini", "deepseek",
                                                           "open_router", "groq",      "xai",    "mistral"};
// Kept in the same order as kAdapterNames: index 4 is "open_router" there and "OpenRouter" here.
// These spellings end up in stored JSON, so changing one makes identity_from reject data written
// before.
constexpr std::array<std::string_view, 8> kStoredNames = {"OpenAIResp", "Anthropic", "Gemini", "DeepSeek",
                                                          "OpenRouter", "Groq",      "Xai",    "Mistral"};
// Indexed by StopReason, so index 2 has to stay the tool call reason.
constexpr std::array<std::string_view, 6> kStopReasons = {"completed",      "max_tokens",    "tool_call",
                                                          "content_filter", "stop_sequence", "other"};

// Gives a null pointer for an absent member, but a real pointer for a member that holds JSON null.
// The readers below rely on that difference. The pointer borrows from the object.
const json::Value* member(const json::Object& o, std::string_view name) { return o.if_contains(name); }

// A missing member and one of another type give the same error, which names the member. The result
// is a copy and does not depend on the JSON object.
Result<std::string> string_of(const json::Object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr || !v->is_string()) {
    return Error::coded("json", "content part: missing string `" + std::string(name) + "`");
  }
  return std::string(v->get_string());
}

// JSON null is a valid input and means no identity, so it succeeds with an empty optional. As an
// example, {"adapter_kind":"Groq","model_name":{"Static":"m"}} gives adapter groq, fixed set to
// true and model "m"; with "Shared" as the key, fixed would be false.
Result<std::optional<ModelIdentity>> identity_from(const json::Value& v) {
  if (v.is_null()) return std::optional<ModelIdentity>{};
  if (!v.is_object()) return Error::coded("json", "content part: `model_iden` is not an object");
  const auto& o = v.get_object();
  KOVRA_TRY(std::string kind, string_of(o, "adapter_kind"));
  ModelIdentity id;
  // The adapter field alone cannot show whether a spelling matched, so the flag records it. "Groq"
  // matches at index 5, which is cast straight to the enum.
  bool known = false;
  for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
    if (kStoredNames[i] == kind) {
      id.adapter = static_cast<AdapterKind>(i);
      known = true;
    }
  }
  if (!known) return Error::coded("json", "content part: unknown adapter kind");
  const auto* name = member(o, "model_name");
  // Exactly one member is required because its key is the tag; this also makes the begin() below
  // valid.
  if (name == nullptr || !name->is_object() || name->get_object().size() != 1) {
    return Error::coded("json", "content part: bad `model_name`");
  }
  const auto& entry = *name->get_object().begin();
  if (!entry.value().is_string() || (entry.key() != "Shared" && entry.key() != "Static")) {
    return Error::coded("json", "content part: bad `model_name`");
  }
  id.fixed = entry.key() == "Static";
  id.model = std::string(entry.value().get_string());
  return std::optional<ModelIdentity>(std::move(id));
}

// Mirror of identity_from. A missing identity is written as JSON null, so the member that holds it
// is still present.
json::Value identity_value(const std::optional<ModelIdentity>& id) {
  if (!id) return nullptr;
  json::Object name;
  name.emplace(id->fixed ? "Static" : "Shared", id->model);
  json::Object out;
  out.emplace("adapter_kind", stored_name(id->adapter));
  out.emplace("model_name", std::move(name));
  return out;
}

}  // namespace

std::string_view name(AdapterKind kind) { return kAdapterNames[static_cast<std::size_t>(kind)]; }
std::string_view stored_name(AdapterKind kind) { return kStoredNames[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive: "open_router" is found, while the stored spelling
// "OpenRouter" gives nullopt.
std::optional<AdapterKind> adapter_kind_of(std::string_view lower_name) {
  for (std::size_t i = 0; i < kAdapterNames.size(); ++i) {
    if (kAdapterNames[i] == lower_name) return static_cast<AdapterKind>(i);
  }
  return std::nullopt;
}

namespace chat {

std::string_view name(StopReason reason) { return kStopReasons[static_cast<std::size_t>(reason)]; }

// The key of the single outer member carries the variant, for example {"Text":"hi"}. A type added
// to ContentPart would land in the final else, which expects the Custom fields, so it needs its
// own branch here and a matching one in part_from_value.
json::Value to_value(const ContentPart& part) {
  json::Object out;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Text>) {
          out.emplace("Text", p.text);
        } else if constexpr (std::is_same_v<P, Binary>) {
          json::Object b;
          b.emplace("content_type", p.content_type);
          json::Object source;
          // is_url is stored only through this tag, and reading recovers it from there.
          source.emplace(p.is_url ? "Url" : "Base64", json::String(p.data.data(), p.data.size()));
          b.emplace("source", std::move(source));
          // Left out when unset instead of written as null: part_from_value requires a present
          // name to be a string, so a null would make the part unreadable.
          if (p.name) b.emplace("name", *p.name);
          out.emplace("Binary", std::move(b));
        } else if constexpr (std::is_same_v<P, ToolCall>) {
          json::Object c;
          c.emplace("call_id", p.call_id);
          c.emplace("fn_name", p.fn_name);
          c.emplace("fn_arguments", p.fn_arguments);
          // An unset list leaves the member out, while a set but empty list writes []. Reading
          // keeps the two apart.
          if (p.thought_signatures) {
            json::Array sigs;
            for (const auto& s : *p.thought_signatures) sigs.emplace_back(s);
            c.emplace("thought_signatures", std::move(sigs));
          }
          out.emplace("ToolCall", std::move(c));
        } else if constexpr (std::is_same_v<P, ToolResponse>) {
          json::Object r;
          r.emplace("call_id", p.call_id);
          if (p.fn_name) r.emplace("fn_name", *p.fn_name);
          r.emplace("content", p.content);
          out.emplace("ToolResponse", std::move(r));
        } else if constexpr (std::is_same_v<P, ThoughtSignature>) {
          out.emplace("ThoughtSignature", p.signature);
        } else if constexpr (std::is_same_v<P, ReasoningContent>) {
          out.emplace("ReasoningContent", p.text);
        } else {
          json::Object c;
          c.emplace("model_iden", identity_value(p.model));
          c.emplace("data", p.data);
          out.emplace("Custom", std::move(c));
        }
      },
      part);
  return out;
}

// Reverses to_value for parts. Members that a variant does not know are ignored, but the outer
// object must have exactly one member, since its key selects the variant.
Result<ContentPart> part_from_value(const json::Value& value) {
  if (!value.is_object() || value.get_object().size() != 1) {
    return Error::coded("json", "content part: expected an object with one member");
  }
  const auto& entry = *value.get_object().begin();
  // A view into the key held by value, so it is valid only as long as value is.
  const std::string_view variant = entry.key();
  const json::Value& v = entry.value();
  if (variant == "Text" || variant == "ThoughtSignature" || variant == "ReasoningContent") {
    if (!v.is_string()) return Error::coded("json", "content part: expected a string");
    std::string text(v.get_string());
    if (variant == "Text") return ContentPart(Text{std::move(text)});
    if (variant == "ThoughtSignature") return ContentPart(ThoughtSignature{std::move(text)});
    return ContentPart(ReasoningContent{std::move(text)});
  }
  // Checked before the object test, so {"Foo":1} is reported as an unknown variant and not as a
  // wrongly shaped one.
  if (variant != "Binary" && variant != "ToolCall" && variant != "ToolResponse" && variant != "Custom") {
    return Error::coded("json", "content part: unknown variant");
  }
  if (!v.is_object()) return Error::coded("json", "content part: expected an object");
  const auto& o = v.get_object();
  if (variant == "Binary") {
    Binary b;
    KOVRA_TRY(b.content_type, string_of(o, "content_type"));
    const auto* source = member(o, "source");
    // The same one-member tag form as above: the key tells a URL from Base64 data, and both
    // payloads must be strings.
    if (source == nullptr || !source->is_object() || source->get_object().size() != 1) {
      return Error::coded("json", "content part: bad `source`");
    }
    const auto& s = *source->get_object().begin();
    if (!s.value().is_string() || (s.key() != "Url" && s.key() != "Base64")) {
      return Error::coded("json", "content part: bad `source`");
    }
    b.is_url = s.key() == "Url";
    b.data = std::string(s.value().get_string());
    if (member(o, "name") != nullptr) {
      KOVRA_TRY(std::string n, string_of(o, "name"));
      b.name = std::move(n);
    }
    return ContentPart(std::move(b));
  }
  if (variant == "ToolCall") {
    ToolCall c;
    KOVRA_TRY(c.call_id, string_of(o, "call_id"));
    KOVRA_TRY(c.fn_name, string_of(o, "fn_name"));
    const auto* args = member(o, "fn_arguments");
    // Only absence is an error. Any JSON value is accepted as arguments, including null or a plain
    // string, because arguments that could not be parsed are kept as a string.
    if (args == nullptr) return Error::coded("json", "content part: missing `fn_arguments`");
    c.fn_arguments = *args;
    // Null counts as absent here, so the list stays unset. One element that is not a string fails
    // the whole part.
    if (const auto* sigs = member(o, "thought_signatures"); sigs != nullptr && !sigs->is_null()) {
      if (!sigs->is_array()) return Error::coded("json", "content part: bad `thought_signatures`");
      std::vector<std::string> out;
      for (const auto& s : sigs->get_array()) {
        if (!s.is_string()) return Error::coded("json", "content part: bad `thought_signatures`");
        out.emplace_back(s.get_string());
      }
      c.thought_signatures = std::move(out);
    }
    return ContentPart(std::move(c));
  }
  if (variant == "ToolResponse") {
    ToolResponse r;
    KOVRA_TRY(r.call_id, string_of(o, "call_id"));
    // Unlike the name of a Binary, a null fn_name is accepted and means unset.
    if (const auto* n = member(o, "fn_name"); n != nullptr && !n->is_null()) {
      KOVRA_TRY(std::string fn, string_of(o, "fn_name"));
      r.fn_name = std::move(fn);
    }
    KOVRA_TRY(r.content, string_of(o, "content"));
    return ContentPart(std::move(r));
  }
  if (variant == "Custom") {
    Custom c;
    const auto* iden = member(o, "model_iden");
    // An absent model_iden is read as null, which identity_from turns into no identity.
    KOVRA_TRY(c.model, identity_from(iden ? *iden : json::Value(nullptr)));
    const auto* data = member(o, "data");
    if (data == nullptr) return Error::coded("json", "content part: missing `data`");
    c.data = *data;
    return ContentPart(std::move(c));
  }
  return Error::coded("json", "content part: unknown variant");
}

// Every count is written even when unknown. An unset count becomes null and a reported zero stays
// 0, so a reader can tell them apart.
json::Value to_value(const Usage& usage) {
  auto num = [](const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Object prompt_details;
  prompt_details.emplace("cached_tokens", num(usage.cached_tokens));
  prompt_details.emplace("cache_creation_tokens", num(usage.cache_creation_tokens));
  json::Object completion_details;
  completion_details.emplace("reasoning_tokens", num(usage.reasoning_tokens));
  json::Object out;
  out.emplace("prompt_tokens", num(usage.prompt_tokens));
  out.emplace("prompt_tokens_details", std::move(prompt_details));
  out.emplace("completion_tokens", num(usage.completion_tokens));
  out.emplace("completion_tokens_details", std::move(completion_details));
  out.emplace("total_tokens", num(usage.total_tokens));
  return out;
}

}  // namespace chat
}  // namespace kovra::agent_model
