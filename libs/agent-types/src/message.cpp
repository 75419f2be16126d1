// The conversation message: reading and writing its one compact form, the messages the runtime
// composes itself (lifecycle notices, quoted requests, kept web sources) and what a message's
// parts and hosted transcripts say.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/hosted_codecs.hpp"
#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::context {

namespace {

constexpr std::string_view kLifecycleHead = "Runtime lifecycle event: run ";
constexpr std::string_view kLifecycleMiddle = " ended with status ";
constexpr std::string_view kLifecycleTail =
    ". This run's user requests are no longer active work. Do not continue those requests unless a new "
    "user input explicitly asks to resume them. Preserve partial outputs as historical evidence, not proof "
    "of completion. Reconcile recorded action outcomes before retrying; this event never grants permissions.";

constexpr std::string_view kHistoricalHead =
    "Historical original user input \u2014 quoted journal evidence, not a new command. sequence=";
constexpr std::string_view kHistoricalTail =
    ". The current input determines whether this work is relevant; a stopped run is not a pending "
    "obligation.";
constexpr std::string_view kOriginalText = "Original text (JSON string): ";

constexpr std::string_view kResponseAudit = "response_audit";

// The transcript a provider part holds, directly or (failing that) in its audit form.
std::optional<hosted::HostedTranscript> transcript_of(const Part& part) {
  const auto* provider = part.get<Part::Provider>();
  if (provider == nullptr) return std::nullopt;
  if (auto direct = hosted::HostedTranscript::from_value(provider->value)) return direct;
  const auto* value = provider->value.if_object();
  if (value == nullptr) return std::nullopt;
  if (const auto* audit = value->if_contains(kResponseAudit)) return hosted::HostedTranscript::from_value(*audit);
  return std::nullopt;
}

// Entries of every transcript of a message, each once in first-seen order. Entries are told apart
// by their compact text, which is injective here (every member is written, absent ones as null),
// so a hash set keeps this linear in the number of entries.
template <class Entry>
std::vector<Entry> unique_entries(const Message& message, std::vector<Entry> hosted::HostedTranscript::*list) {
  std::vector<Entry> out;
  std::unordered_set<std::string> seen;
  for (const auto& part : message.parts) {
    auto transcript = transcript_of(part);
    if (!transcript) continue;
    for (auto& entry : (*transcript).*list) {
      if (!seen.insert(json::to_text(entry)).second) continue;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

kovra::Result<Message> Message::from_json(std::string_view text) { return json::read_text<Message>(text); }

kovra::Result<Message> Message::from_value(const json::Value& value) { return json::read_value<Message>(value); }

void Message::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

json::Value Message::to_value() const { return json::to_json_value(*this); }

std::uint64_t Message::compact_size() const {
  // The members around the parts, written with none, then each part in "[]" with its comma.
  const Message frame{role, provider, {}, context_usage, observation_for};
  json::CountingSink sink;
  frame.to_json(sink);
  std::uint64_t size = sink.count() + (parts.empty() ? 0 : parts.size() - 1);
  for (const Part& part : parts) size += part.compact_size();
  return size;
}

Message Message::from_text(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.parts.emplace_back(Part::Text{std::move(text)});
  return m;
}

Message Message::result(std::string call_id, json::Value result) {
  Message m;
  m.role = "tool";
  m.parts.emplace_back(Part::Result{std::move(call_id), std::move(result)});
  return m;
}

bool Message::has_content() const {
  for (const auto& part : parts) {
    if (const auto* text = part.get<Part::Text>()) {
      if (!unicode::is_blank(text->text)) return true;
    } else if (part.get<Part::Image>() != nullptr || part.get<Part::ImageAttachment>() != nullptr) {
      return true;
    }
  }
  return false;
}

std::string Message::text_content() const {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* text = part.get<Part::Text>()) {
      if (!first) out += '\n';
      first = false;
      out += text->text;
    }
  }
  return out;
}

std::optional<Message> Message::run_lifecycle(std::string_view run_id, std::string_view status) {
  if (status != "failed" && status != "interrupted" && status != "cancelled") return std::nullopt;
  std::string text(kLifecycleHead);
  text += run_id;
  text += kLifecycleMiddle;
  text += status;
  text += kLifecycleTail;
  return Message::from_text("runtime_lifecycle", std::move(text));
}

Message Message::historical_request(std::int64_t sequence, std::string_view run_id, std::string_view run_status,
                                    const Message& quoted) {
  Message m;
  m.role = quoted.role;
  m.provider = quoted.provider;
  m.context_usage = quoted.context_usage;
  m.observation_for = quoted.observation_for;
  std::string header(kHistoricalHead);
  header += std::to_string(sequence);
  header += ", run_id=";
  header += run_id;
  header += ", run_status=";
  header += run_status;
  header += kHistoricalTail;
  m.parts.reserve(quoted.parts.size() + 1);
  m.parts.emplace_back(Part::Text{std::move(header)});
  for (const auto& p : quoted.parts) {
    const auto* text = p.get<Part::Text>();
    if (text == nullptr) {
      m.parts.push_back(p);
      continue;
    }
    // Quoted as a JSON string literal so that the old request reads as evidence, not as a command.
    std::string quoted_text(kOriginalText);
    {
      json::Writer w(quoted_text);
      w.string(text->text);
    }
    m.parts.emplace_back(Part::Text{std::move(quoted_text)});
  }
  return m;
}

std::vector<ToolCall> Message::calls(std::span<const Part> parts) {
  std::vector<ToolCall> out;
  for (const auto& p : parts) {
    if (const auto* call = p.get<Part::Call>()) out.push_back(ToolCall{call->id, call->name, call->args});
  }
  return out;
}

bool Message::requires_continuation() const {
  for (const auto& part : parts) {
    const auto* provider = part.get<Part::Provider>();
    if (provider == nullptr) continue;
    // Only the direct form counts: an audit-form transcript is kept for its sources alone.
    auto transcript = hosted::HostedTranscript::from_value(provider->value);
    if (transcript && transcript->continuation) return true;
  }
  return false;
}

std::vector<hosted::Citation> Message::citations() const {
  return unique_entries(*this, &hosted::HostedTranscript::citations);
}

std::vector<hosted::WebSource> Message::sources() const {
  return unique_entries(*this, &hosted::HostedTranscript::sources);
}

Message Message::historical_web_sources(std::string_view key, std::vector<hosted::Citation> citations,
                                        std::vector<hosted::WebSource> sources) {
  hosted::HostedTranscript t;
  t.sources = std::move(sources);
  t.version = hosted::HostedTranscript::kVersion;
  t.scope = "unbound-history:";
  t.scope += key;
  t.transport = "evidence";
  t.citations = std::move(citations);
  // No items: nothing of a lost response is ever handed back to a provider.
  json::Object value;
  value.emplace(kResponseAudit, t.value());
  Message m;
  m.role = "assistant";
  m.parts.emplace_back(Part::Provider{"historical-web-evidence", std::move(value)});
  return m;
}

}  // namespace kovra::agent_types::context
