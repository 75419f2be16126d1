#pragma once
// The runtime's activity catalog: every text with which an activity or a run state is worded, in
// each language the runtime offers, compiled in and parsed once.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_types/activity.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::store::activity_words {

// The parsed catalog, shared read-only by every thread; parsed on the first call of any
// operation here.
const json::Value& catalog();

// The catalog's language key for a requested locale ("vi" when none is requested): an exact key
// ignoring ASCII case after "_" became "-", else by the primary language subtag, else "en".
std::string locale_key(std::optional<std::string_view> locale);

// The sentence of an activity in the requested locale; a kind without wording reads as thinking,
// and the empty text when even that has none.
std::string sentence(const agent_types::activity::Activity& activity,
                     std::optional<std::string_view> locale = std::nullopt);

// The text of a run state ("queued", "waiting_you", ...) in the requested locale, or the empty
// text. "waiting_you_agent" keeps its "{who}" for the caller to fill.
std::string run_text(std::string_view state, std::optional<std::string_view> locale = std::nullopt);

// The detail lines of a provider-hosted step (queries, pattern, url), or none.
std::optional<std::string> hosted_activity_detail(const agent_types::hosted::HostedActivity& activity);

namespace detail {
// Parses a catalog text; a text that does not parse stops the process with "Activity catalog: "
// and the reader's error, since the runtime cannot word anything without it.
json::Value parse_catalog(std::string_view text);
// The language key of a locale among the given catalog's keys.
std::string locale_key(const json::Value& catalog, std::optional<std::string_view> locale);
}  // namespace detail

}  // namespace kovra::runtime::store::activity_words
