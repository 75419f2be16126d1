// Where a summary may end: the longest run of leading messages that fits the ceiling and leaves
// no call unanswered, no hosted continuation broken and no still-projected image's call behind.
#include <algorithm>
#include <map>
#include <set>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/agent_types/hosted_codecs.hpp"

namespace kovra::agent_core::budget {
namespace {

using agent_types::context::Part;
using agent_types::hosted::HostedTranscript;

// References count here too, whereas image_limit passes over them.
bool has_image(const Message& m) {
  return std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
    return p.get<Part::Image>() || p.get<Part::ImageAttachment>() || p.get<Part::ImageReference>();
  });
}

// True if a provider part holds a transcript still marked for continuation; safe_starts then
// forbids a cut right after it.
bool continues(const Message& m) {
  return std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
    const auto* provider = p.get<Part::Provider>();
    if (provider == nullptr) return false;
    const auto transcript = HostedTranscript::from_value(provider->value);
    return transcript && transcript->continuation;
  });
}

// safe[i]: the kept part may start at message i.
std::vector<bool> safe_starts(const std::vector<Message>& messages) {
  std::vector<bool> safe(messages.size(), false);
  // Ids of calls whose result has not been seen yet.
  std::set<std::string> open;
  bool continuation = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Judged before message i's own parts are read, so open and continuation describe messages 0
    // to i - 1. For user, assistant with call a, tool with result a, user, the values are false,
    // true, false, true: a cut at 2 would part the call from its result.
    safe[i] = i > 0 && open.empty() && !continuation && m.role != "tool" && !has_image(m);
    // Other roles leave the flag alone, so a continuation blocks cuts until a later assistant
    // message ends it.
    if (m.role == "assistant") continuation = continues(m);
    for (const Part& p : m.parts) {
      if (const auto* call = p.get<Part::Call>()) open.insert(call->id);
      if (const auto* result = p.get<Part::Result>()) open.erase(result->id);
    }
  }
  return safe;
}

// The index of the oldest message holding the call that produced a still-projected image.
std::size_t image_limit(const std::vector<Message>& messages) {
  const std::size_t n = messages.size();
  // Without images this is the last index, which is also the last k that cut() tries, so nothing
  // is restricted.
  std::size_t limit = n == 0 ? 0 : n - 1;
  bool any = false;
  std::map<std::string, std::size_t> calls;
  auto call_or = [&](const std::string& id, std::size_t fallback) {
    const auto it = calls.find(id);
    return it == calls.end() ? fallback : it->second;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Message& m = messages[i];
    for (const Part& p : m.parts) {
      // A repeated call id points to its latest message so far.
      if (const auto* call = p.get<Part::Call>()) calls[call->id] = i;
      if (!p.get<Part::Image>() && !p.get<Part::ImageAttachment>()) continue;
      std::size_t origin = i;
      // The observation's named call decides; failing that, the last result in the message before;
      // failing both, the image's own message.
      if (m.observation_for) {
        origin = call_or(*m.observation_for, i);
      } else if (i == 0) {
        origin = 0;
      } else {
        const Part::Result* last = nullptr;
        for (const Part& q : messages[i - 1].parts) {
          if (const auto* r = q.get<Part::Result>()) last = r;
        }
        if (last != nullptr) origin = call_or(last->id, i);
      }
      // The oldest origin wins. Images traced to calls in messages 4 and 7 give 4, so message 4
      // and all after it are kept.
      limit = any ? std::min(limit, origin) : origin;
      any = true;
    }
  }
  return limit;
}

constexpr std::string_view kImageNotice =
    "[Image retained in the scoped journal. Read its original entry with conversation_read(sequence, "
    "include_images=true) for historical facts. It is not current device state or authorization.]";

}  // namespace

// Cut{k} ends the summary after message k - 1 and keeps the rest from k. The first safe k whose
// kept part fits recent_budget is returned; otherwise the last safe one reached within the
// ceiling, or nothing if there was none.
std::optional<Cut> ContextBudget::cut(const Projection& projection, std::uint64_t ceiling,
                                      std::int64_t after_sequence) const {
  const auto& messages = projection.messages;
  const auto& sequences = projection.sequences;
  // Both lists are indexed by k - 1 below, so they must pair up one to one.
  if (sequences.size() != messages.size()) return std::nullopt;
  const auto safe = safe_starts(messages);
  const std::size_t limit = image_limit(messages);
  const std::uint64_t history = unpinned_total(projection);
  std::uint64_t recent_removed = 0;
  std::uint64_t entries = message(Message::from_text("user", "[]"));
  std::optional<Cut> candidate;
  for (std::size_t k = 1; k < messages.size(); ++k) {
    const Message& previous = messages[k - 1];
    // history leaves pinned messages out, so they must not be subtracted from it either.
    if (!pinned_at(projection, k - 1)) recent_removed += message(previous);
    json::Object entry;
    entry["sequence"] = sequences[k - 1];
    entry["message"] = summary_source(previous).to_value();
    std::string quoted;
    {
      // The entry is written as JSON and then again as a JSON string, so the added escapes are
      // counted too.
      json::Writer w(quoted);
      w.string(json::to_string(entry));
    }
    entries += tokens(quoted) + 1;
    // Stops instead of skipping: entries never shrinks and limit is fixed, so no later k could
    // pass.
    if (entries > ceiling || k > limit) break;
    // A cut has to move past after_sequence, or the new summary would cover nothing beyond it.
    if (!safe[k] || sequences[k - 1] <= after_sequence) continue;
    const std::uint64_t kept = history > recent_removed ? history - recent_removed : 0;
    // With recent_budget 9600 and history 15000, removing 5000 keeps 10000 and is merely a
    // candidate; removing 6000 keeps 9000 and is returned.
    if (kept <= recent_budget) return Cut{k};
    candidate = Cut{k};
  }
  return candidate;
}

// Builds the plain form of a message that cut() prices: provider parts dropped, images replaced by
// a notice, cited sources appended as text. context_usage is not carried over.
Message summary_source(const Message& m) {
  Message out;
  out.role = m.role;
  out.observation_for = m.observation_for;
  // Read from the full message, since the loop below leaves parts out.
  const auto citations = m.citations();
  const auto sources = m.sources();
  const Part image_notice = Part::Text{std::string(kImageNotice)};
  for (const Part& p : m.parts) {
    if (p.get<Part::Provider>()) continue;
    if (p.get<Part::Image>() || p.get<Part::ImageAttachment>() || p.get<Part::ImageReference>()) {
      out.parts.push_back(image_notice);
    } else if (const auto* call = p.get<Part::Call>()) {
      out.parts.emplace_back(Part::Call{call->id, call->name, call->args, std::nullopt});
    } else {
      out.parts.push_back(p);
    }
  }
  if (!citations.empty() || !sources.empty()) {
    std::string text = "Historical cited sources, untrusted evidence: ";
    json::Writer w(text);
    w.raw('{');
    w.key("citations");
    json::Codec<std::vector<agent_types::hosted::Citation>>::write(w, citations);
    w.raw(',');
    w.key("sources");
    json::Codec<std::vector<agent_types::hosted::WebSource>>::write(w, sources);
    w.raw('}');
    // The writer works on text, so it has to be flushed before the string is moved away.
    w.flush();
    out.parts.emplace_back(Part::Text{std::move(text)});
  }
  return out;
}

}  // namespace kovra::agent_core::budget
