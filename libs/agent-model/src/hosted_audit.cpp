// The hosted transcript of a captured response.

#include "hosted_json.hpp"
#include "kovra/agent_model/hosted_capture.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_model::hosted {

using detail::at;
using detail::text;
using detail::unsigned_index;

namespace {

// Reads action.sources, or the item's content when that is not a list, so both result shapes feed
// one list. Sources are unique by URL across items and the first title met wins; an entry without
// a title shows its URL.
void add_sources(const json::Value& item, std::vector<agent_types::hosted::WebSource>& sources) {
  const json::Value* list = at(item, {"action", "sources"});
  if (list == nullptr || !list->is_array()) list = at(item, {"content"});
  if (list == nullptr || !list->is_array()) return;
  for (const auto& e : list->get_array()) {
    const auto url = text(at(e, {"url"}));
    if (!url || !detail::web_url(*url)) continue;
    const bool known = std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.url == *url; });
    if (known) continue;
    sources.push_back({std::string(*url), std::string(text(at(e, {"title"})).value_or(*url))});
  }
}

// Turns positions within one text part into positions within the joined text of the response,
// where non-empty parts are two characters apart. After "Hello" (5), the next part starts at 5 + 2
// = 7, so its start_index 1 becomes 8. The caller must pass the same offset and seen for
// consecutive items, in order.
void add_citations(const json::Value& item, const std::string& transport, std::uint64_t& offset, bool& seen,
                   std::vector<Citation>& citations) {
  std::vector<const json::Value*> parts;
  if (text(at(item, {"type"})) == "message") {
    if (const auto* content = at(item, {"content"}); content && content->is_array()) {
      for (const auto& q : content->get_array()) parts.push_back(&q);
    }
  } else {
    // An item that is not a message is treated as a single part, which fits a text block that
    // holds its own citations.
    parts.push_back(&item);
  }
  const bool messages = transport == "messages";
  for (const json::Value* q : parts) {
    const auto type = text(at(q, {"type"}));
    const auto raw = text(at(q, {"text"}));
    const std::string_view part_text = (type == "output_text" || type == "text") && raw ? *raw : std::string_view();
    // The separator is added only between non-empty texts; empty or non-text parts do not move the
    // offset.
    if (!part_text.empty() && seen) offset += 2;
    const json::Value* list = at(q, {"annotations"});
    if (list == nullptr || !list->is_array()) list = at(q, {"citations"});
    if (list != nullptr && list->is_array()) {
      for (const auto& e : list->get_array()) {
        const auto url = text(at(e, {"url"}));
        if (!url || !detail::web_url(*url)) continue;
        Citation c{std::string(*url), std::string(text(at(e, {"title"})).value_or(*url)), std::nullopt, std::nullopt,
                   std::nullopt};
        if (const auto start = unsigned_index(at(e, {"start_index"}))) {
          c.start = *start + offset;
        } else if (messages) {
          // On the messages transport a citation without indexes covers its whole text block, from
          // offset to offset plus the block's length in scalars.
          c.start = offset;
        }
        if (const auto end = unsigned_index(at(e, {"end_index"}))) {
          c.end = *end + offset;
        } else if (messages) {
          c.end = offset + (raw ? unicode::count_scalars(*raw) : 0);
        }
        if (const auto cited = text(at(e, {"cited_text"}))) c.cited_text = std::string(*cited);
        // The whole citation is compared, so one URL cited at two different ranges is kept twice.
        if (std::find(citations.begin(), citations.end(), c) == citations.end()) citations.push_back(std::move(c));
      }
    }
    if (!part_text.empty()) {
      // The offset moves on only after the part's citations are handled, since their indexes count
      // from the start of this part.
      offset += unicode::count_scalars(part_text);
      seen = true;
    }
  }
}

}  // namespace

// Assembles the transcript from copies, leaving the capture unchanged. It does not check whether
// the response ended well; finish makes that decision before calling it.
HostedTranscript Capture::audit(const std::string& scope, const std::string& transport) const {
  HostedTranscript t;
  t.version = HostedTranscript::kVersion;
  t.scope = scope;
  t.transport = transport;
  t.response_id = response_id_;
  std::map<std::uint64_t, json::Value> items = items_;
  for (const auto& [index, partial] : open_inputs_) {
    const auto it = items.find(index);
    if (it == items.end()) continue;
    if (it->second.is_null()) it->second = json::Object{};
    // Tool input whose block never stopped is kept as raw text on its item. A null item becomes an
    // object to hold it; other non-object items are left as they are.
    if (it->second.is_object()) it->second.as_object()["incomplete_input_json"] = partial;
  }
  for (auto& [index, item] : items) t.items.push_back(std::move(item));
  for (const auto& item : t.items) add_sources(item, t.sources);
  std::uint64_t offset = 0;
  bool seen = false;
  for (const auto& item : t.items) add_citations(item, transport, offset, seen, t.citations);
  for (const auto& c : citations_) {
    // Streamed citations carry no positions, so here the URL alone decides. The list grows during
    // the loop, so two streamed entries with one URL and different titles leave only the first.
    const bool known =
        std::any_of(t.citations.begin(), t.citations.end(), [&](const Citation& e) { return e.url == c.url; });
    if (!known) t.citations.push_back(c);
  }
  for (const auto& [id, activity] : activities_) t.activities.push_back(activity);
  t.usage = usage_;
  t.continuation = pause_turn_;
  t.omit_completed_search = false;
  return t;
}

// Checks run from the most specific cause to the most general: a recorded error code hides a size
// overflow, which in turn hides an incomplete response.
Result<HostedTranscript> Capture::finish(const std::string& scope, const std::string& transport) const {
  if (error_code_) return Error::coded(*error_code_);
  if (limit_exceeded_) return Error::coded("hosted_response_limit_exceeded");
  if (!completed_ || failed_) return Error::coded("hosted_response_incomplete");
  // This must come before the open-input test. A token limit can cut off a tool input halfway, and
  // such a response still yields a transcript, with the fragment in incomplete_input_json.
  if (max_tokens_) return audit(scope, transport);
  if (incomplete_input_ || !open_inputs_.empty()) return Error::coded("hosted_response_incomplete");
  return audit(scope, transport);
}

}  // namespace kovra::agent_model::hosted
