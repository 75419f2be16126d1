// Semantic search: pages of the foreground window's accessibility tree fetched for a short,
// bounded time until one holds controls whose name or role match, published as an ordinary
// semantic observation with a block that says how much of the tree was covered.

#include <chrono>

#include "json_reads.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_common/sequence.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::tools_computer {
using reads::count_of;
using reads::text_of;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The first capture counts, so at most three further pages are fetched.
constexpr std::uint64_t kSearchPages = 4;
// Checked only between pages, so a slow fetch can carry a search past this time; it bounds when
// another page may start.
constexpr auto kSearchTime = std::chrono::milliseconds(1200);

// Holds trimmed, lowercased text once normalize has run. An absent member sets no condition.
struct Criteria {
  std::optional<std::string> name;
  std::optional<std::string> role;
};

// "  Save " becomes "save". Blank text is refused rather than dropped, because an empty name would
// be found in every named node.
Result<Criteria> normalize(const json::Object& search) {
  Criteria out;
  for (auto [member, slot] : {std::pair{"name", &out.name}, std::pair{"role", &out.role}}) {
    auto text = text_of(search, member);
    if (!text) continue;
    *slot = unicode::to_lower(unicode::trim(*text));
    if (slot->value().empty()) {
      return observation::failure("invalid_observation_arguments", "Search criteria must not be blank");
    }
  }
  return out;
}

// The name matches as a substring and the role must be equal, both ignoring case: "save" finds
// "Save As", but role "button" does not find "radio button". A node lacking a wanted member never
// matches.
bool matches(const Criteria& c, const json::Object& node) {
  if (c.name) {
    const auto name = text_of(node, "name");
    if (!name || unicode::to_lower(*name).find(*c.name) == std::string::npos) return false;
  }
  if (c.role) {
    const auto role = text_of(node, "role");
    if (!role || unicode::to_lower(*role) != *c.role) return false;
  }
  return true;
}

Error scope_changed() {
  return observation::failure("semantic_search_scope_changed", "Foreground window changed during search");
}

std::uint64_t ms_since(SteadyClock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

Result<json::Object> Native::search(const json::Object& request) {
  const auto& wanted = request.at("semantic_search").get_object();
  KOVRA_TRY(const Criteria criteria, normalize(wanted));
  const std::uint64_t limit = count_of(wanted, "limit").value_or(8);
  const auto named_window = text_of(wanted, "window_ref");
  const auto named_observation = text_of(wanted, "observation_id");
  // This check has to precede the first capture, which replaces the current observation and would
  // make the caller's reference impossible to verify. The window must have been published under
  // the current observation and be its foreground window.
  if (named_window && named_observation) {
    const Error stale = observation::failure("semantic_cursor_stale", "Use a currently published window");
    const auto current = current_observation();
    if (!current || text_of(*current, "observation_id") != named_observation) return stale;
    const auto published = publication(*named_observation);
    if (!published || !published->windows.contains(*named_window)) return stale;
    KOVRA_TRY(const auto foreground, observation::foreground_ref(*current));
    if (foreground != *named_window) {
      return observation::failure("semantic_search_scope_unavailable", "Search requires the foreground window");
    }
  }
  const auto start = SteadyClock::now();
  KOVRA_TRY(auto page, semantic_observation(std::nullopt));
  KOVRA_TRY(const auto searched, observation::foreground_ref(page));
  // The foreground may have changed between the caller's observation and this capture; searching
  // another window would give misleading results.
  if (named_window && searched != *named_window) return scope_changed();
  std::uint64_t pages = 1;
  json::Array found;
  std::optional<std::string> next_cursor;
  for (;;) {
    KOVRA_TRY(const auto foreground, observation::foreground_ref(page));
    if (foreground != searched) return scope_changed();
    // Each page is a new observation with its own id, so matches are kept from the latest page
    // only.
    found.clear();
    const json::Object view = observation::public_view(page);
    if (const auto* nodes = observation::collection(view, "nodes"); nodes && nodes->is_array()) {
      for (const auto& n : nodes->get_array()) {
        if (n.is_object() && text_of(n.get_object(), "window_ref") == searched && matches(criteria, n.get_object())) {
          found.push_back(n);
        }
      }
    }
    const auto* enumeration = observation::collection(page, "node_enumeration");
    next_cursor = enumeration && enumeration->is_object() ? text_of(enumeration->get_object(), "next_cursor")
                                                          : std::nullopt;
    // Stops at the first page with a match, or when the page budget, the time or the tree runs
    // out. A match on the third page therefore leaves pages at 3 and next_cursor pointing to the
    // fourth, if there is one.
    if (!found.empty() || pages >= kSearchPages || SteadyClock::now() - start >= kSearchTime || !next_cursor) break;
    KOVRA_TRY(page, semantic_observation(next_cursor));
    ++pages;
  }
  const std::uint64_t elapsed = ms_since(start);
  // The total search time replaces that of the last fetch in both the page and current_, which
  // semantic_observation has just set. record_publication copies current_ below, so this must come
  // first.
  for (json::Object* o : {&page, &*current_}) {
    (*o)["observation_ms"] = elapsed;
    if (auto* timing = o->if_contains("timing"); timing && timing->is_object()) {
      timing->get_object()["accessibility_ms"] = elapsed;
    }
  }
  const auto* enumeration = observation::collection(page, "node_enumeration");
  const bool tree_complete = enumeration && enumeration->is_object() &&
                             enumeration->get_object().contains("complete") &&
                             enumeration->get_object().at("complete") == json::Value(true);
  json::Object result = observation::public_view(page);
  json::Object& accessibility = observation::accessibility_of(result);
  // Counted before the matches are cut and moved. With 11 matches and a limit of 8, 8 nodes are
  // returned, matches_on_page is 11, more_on_page is true and complete is false.
  const std::uint64_t on_page = found.size();
  json::Array kept;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(on_page, limit); ++i) kept.push_back(std::move(found[i]));
  accessibility["nodes"] = std::move(kept);
  json::Array windows;
  if (auto* all = accessibility.if_contains("active_windows"); all && all->is_array()) {
    for (auto& w : all->get_array()) {
      if (w.is_object() && text_of(w.get_object(), "window_ref") == searched) windows.push_back(std::move(w));
    }
  }
  accessibility["active_windows"] = std::move(windows);
  result["semantic_search"] = json::Object{{"window_ref", searched},
                                           {"pages_scanned", pages},
                                           {"matches_on_page", on_page},
                                           {"complete", tree_complete && on_page <= limit},
                                           {"more_on_page", on_page > limit},
                                           {"next_tree_cursor", next_cursor ? json::Value(next_cursor->c_str())
                                                                            : json::Value(nullptr)}};
  // Recorded after trimming, so only the nodes and windows actually returned become usable
  // references; a match cut off by the limit is not a valid target.
  record_publication(result);
  result["evidence_metadata"] = tools_common::sequence::observation_metadata("desktop", result);
  return result;
}

}  // namespace kovra::tools_computer
