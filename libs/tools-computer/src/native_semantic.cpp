// The semantic side of the publication state: fresh semantic captures, page validation, cutting
// pages and recording what was published.

#include <algorithm>
#include <chrono>

#include "kovra/capture_wire/protocol.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_common/sequence.hpp"
#include "kovra/tools_computer/native.hpp"
#include "json_reads.hpp"

namespace kovra::tools_computer {
using reads::count_of;
using reads::text_of;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t semantic_ms_since(SteadyClock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}



json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(text->c_str()) : json::Value(nullptr);
}

// A missing object, an absent member and a value that is not a boolean all read as false, so a
// capability is offered only when it is stated outright.
bool flag_of(const json::Object* o, std::string_view name) {
  if (o == nullptr) return false;
  const auto* v = o->if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace

// Validation comes first, then one of three sources: a tree cursor fetches the next part of the
// tree, an observation id pages through the record already held, and neither one takes a new
// snapshot. publish_semantics cuts the result to the requested page in each case.
Result<json::Object> Native::semantic_path(const json::Object& request, const std::string&) {
  json::Object page;
  if (const auto* p = request.if_contains("semantic_page"); p && p->is_object()) page = p->get_object();
  KOVRA_TRY_VOID(validate_semantic_page(page));
  json::Object observation;
  if (auto cursor = text_of(page, "tree_cursor")) {
    KOVRA_TRY(observation, semantic_observation(std::move(cursor)));
  } else if (text_of(page, "observation_id")) {
    // No capture happens on this branch, so the session is checked here; otherwise stored pages
    // could still be served after sharing had ended.
    KOVRA_TRY_VOID(check_session());
    // The dereference relies on validate_semantic_page, which lets an observation id through only
    // when it names the current, published observation.
    observation = *current_observation();
  } else {
    KOVRA_TRY(observation, semantic_observation(std::nullopt));
  }
  return publish_semantics(observation, page);
}

// Captures a snapshot, or the tree page behind cursor, and makes it the current observation under
// a new id. It publishes nothing itself: callers pass the result on to record_publication once
// they have settled what is shown.
Result<json::Object> Native::semantic_observation(std::optional<std::string> cursor) {
  const auto start = SteadyClock::now();
  KOVRA_TRY_VOID(check_session());
  // Cleared before the request, so a cursor is used up even if the fetch fails; repeating it then
  // yields semantic_cursor_stale.
  published_cursor_.reset();
  auto evidence = [&]() -> Result<json::Object> {
    if (!cursor) return session_->evidence(capture_wire::command::semantic_snapshot);
    // The cursor travels as a JSON string, quoted and escaped, so abc is sent as "abc" with its
    // quotes.
    KOVRA_TRY(auto payload, [&]() -> Result<std::string> { return json::to_string(json::Value(cursor->c_str())); }());
    return session_->evidence(capture_wire::command::semantic_page, payload);
  }();
  if (!evidence) return std::move(evidence).error();
  // Checked again because sharing may have ended while the helper was answering; evidence gathered
  // across that moment is dropped.
  KOVRA_TRY_VOID(check_session());
  const std::uint64_t accessibility_ms = semantic_ms_since(start);
  json::Object observation{{"observation_id", tools_common::id()},
                           {"session_generation", generation_},
                           {"accessibility", std::move(*evidence)},
                           {"projection", json::Object{{"kind", "semantic"}, {"fresh", true}}},
                           {"timing", json::Object{{"accessibility_ms", accessibility_ms},
                                                   {"capture_wait_ms", 0},
                                                   {"encode_ms", 0}}},
                           {"observation_ms", semantic_ms_since(start)},
                           {"image_bytes", 0}};
  annotate_displays(observation, false);
  references_.annotate(observation);
  annotate_input(observation);
  // Image evidence from an earlier capture does not describe this observation. The visual_ slot is
  // left alone, so that earlier publication can still be found by its id.
  evidence_.reset();
  current_id_ = observation.at("observation_id").get_string();
  // Stamped before the copy, so current_ and the returned record carry the same stamp.
  tools_common::sequence::stamp_capture(observation);
  current_ = observation;
  return observation;
}

// Decides whether a page request refers to something still valid; limits and the upper bound of
// offsets are left to publish_semantics.
Result<void> Native::validate_semantic_page(const json::Object& page) const {
  const Error stale =
      observation::failure("semantic_cursor_stale", "Use a current semantic observation and references it published");
  const auto id = text_of(page, "observation_id");
  if (auto cursor = text_of(page, "tree_cursor")) {
    // Only the most recently published cursor is accepted, together with the id of the observation
    // that carried it and with the same display still selected.
    if (!published_cursor_ || published_cursor_->next_cursor != *cursor || id != published_cursor_->observation_id ||
        published_cursor_->display != display_) {
      return stale;
    }
    return {};
  }
  const auto target = text_of(page, "target_ref");
  const auto window = text_of(page, "window_ref");
  // A request with no id, no offsets and no references asks for a first page, which semantic_path
  // serves from a new snapshot. An offset of 48 without an id does not qualify and ends as stale
  // below, since an offset has meaning only within a known observation.
  if (!id && count_of(page, "offset").value_or(0) == 0 && count_of(page, "window_offset").value_or(0) == 0 && !target &&
      !window) {
    return {};
  }
  const auto current = current_observation();
  const auto current_id = current ? text_of(*current, "observation_id") : std::nullopt;
  const auto published = current_id ? publication(*current_id) : nullptr;
  if (!published || id != current_id) return stale;
  // References must have been shown under this observation. Being present in the full record is
  // not enough, because record_publication collects only what the returned pages contained.
  if (target && !published->targets.contains(*target)) return stale;
  if (window && !published->windows.contains(*window)) return stale;
  return {};
}

// Cuts one page out of a full observation. Windows and nodes are filtered by reference first and
// sliced by offset afterwards, so offsets count positions within the filtered list and a caller
// must repeat the same filter when asking for the next page.
Result<json::Object> Native::publish_semantics(const json::Object& observation, const json::Object& page) {
  json::Object view = observation::public_view(observation);
  const auto* projection = view.if_contains("projection");
  const bool semantic = projection && projection->is_object() && projection->get_object().contains("kind") &&
                        projection->get_object().at("kind") == json::Value("semantic");
  // An observation of another kind, such as one taken for an image, is relabelled as semantic and
  // not fresh, and keeps its former projection and id as the source.
  if (!semantic) {
    json::Value source_id = view.contains("observation_id") ? view.at("observation_id") : json::Value(nullptr);
    json::Value former = projection ? *projection : json::Value(nullptr);
    view["projection"] = json::Object{{"kind", "semantic"},
                                      {"fresh", false},
                                      {"source_observation_id", std::move(source_id)},
                                      {"source_projection", std::move(former)}};
  }
  // The image is removed before record_publication runs, which then relies on the earlier
  // publication to know that this observation had one.
  view.erase("image_base64");
  view.erase("content_type");
  view["image_bytes"] = 0;
  json::Object& accessibility = observation::accessibility_of(view);
  const auto window_ref = text_of(page, "window_ref");
  const auto target_ref = text_of(page, "target_ref");
  json::Value next_window_offset = nullptr;
  json::Value& windows = accessibility["active_windows"];
  if (windows.is_array()) {
    json::Array kept;
    for (auto& w : windows.get_array()) {
      if (window_ref && !(w.is_object() && text_of(w.get_object(), "window_ref") == window_ref)) continue;
      kept.push_back(std::move(w));
    }
    // Windows explicitly marked inactive go last and the rest keep their order. The sort is stable
    // and precedes the slicing, so successive pages of one observation neither repeat nor skip a
    // window.
    std::stable_sort(kept.begin(), kept.end(), [](const json::Value& a, const json::Value& b) {
      auto inactive = [](const json::Value& w) {
        const auto* active = w.is_object() ? w.get_object().if_contains("active") : nullptr;
        return active && active->is_bool() && !active->get_bool();
      };
      return !inactive(a) && inactive(b);
    });
    const std::uint64_t offset = std::min<std::uint64_t>(count_of(page, "window_offset").value_or(0), 2048);
    const std::uint64_t limit = std::clamp<std::uint64_t>(count_of(page, "window_limit").value_or(24), 1, 64);
    // An offset equal to the size is allowed and gives an empty page; only one beyond the end is
    // an error.
    if (offset > kept.size()) {
      return observation::failure("semantic_cursor_invalid", "The requested window page is outside the observation");
    }
    json::Array shown;
    for (std::uint64_t i = offset; i < std::min<std::uint64_t>(kept.size(), offset + limit); ++i) {
      shown.push_back(std::move(kept[i]));
    }
    // With 50 windows and the default limit of 24, the offsets run 0, 24, 48; at 48 the sum 72
    // passes the end and the next offset stays null.
    if (offset + limit < kept.size()) next_window_offset = offset + limit;
    windows = std::move(shown);
  }
  json::Value& nodes = accessibility["nodes"];
  if (nodes.is_array()) {
    json::Array kept;
    for (auto& n : nodes.get_array()) {
      const json::Object* o = n.is_object() ? &n.get_object() : nullptr;
      if (window_ref && !(o && text_of(*o, "window_ref") == window_ref)) continue;
      if (target_ref && !(o && text_of(*o, "target_ref") == target_ref)) continue;
      kept.push_back(std::move(n));
    }
    // A missing limit means 48 nodes, and a given one is forced into 1 to 64, so a limit of 0
    // still makes progress. The offset is capped at 512.
    const std::uint64_t offset = std::min<std::uint64_t>(count_of(page, "offset").value_or(0), 512);
    const std::uint64_t limit = std::clamp<std::uint64_t>(count_of(page, "limit").value_or(48), 1, 64);
    if (offset > kept.size()) {
      return observation::failure("semantic_cursor_invalid", "The requested page is outside the observation");
    }
    json::Array shown;
    for (std::uint64_t i = offset; i < std::min<std::uint64_t>(kept.size(), offset + limit); ++i) {
      shown.push_back(std::move(kept[i]));
    }
    json::Value next_offset = nullptr;
    if (offset + limit < kept.size()) next_offset = offset + limit;
    const auto* enumeration = accessibility.if_contains("node_enumeration");
    const json::Object* e = enumeration && enumeration->is_object() ? &enumeration->get_object() : nullptr;
    json::Value next_tree_cursor = nullptr;
    // The tree cursor is offered only on the last slice of an unfiltered page. Following it
    // earlier would replace the current observation and lose the nodes not yet shown; under a
    // filter, reaching the end says nothing about the rest of the tree.
    if (!window_ref && !target_ref && offset + limit >= kept.size() && e != nullptr && e->contains("next_cursor")) {
      next_tree_cursor = e->at("next_cursor");
    }
    json::Value complete = e != nullptr && e->contains("complete") ? e->at("complete") : json::Value(nullptr);
    nodes = std::move(shown);
    json::Value id = view.contains("observation_id") ? view.at("observation_id") : json::Value(nullptr);
    // Built only when the nodes form a list, and the one place where the offset of the next window
    // page is reported.
    view["semantic_page"] = json::Object{{"offset", offset},
                                         {"next_offset", std::move(next_offset)},
                                         {"next_window_offset", std::move(next_window_offset)},
                                         {"observation_id", std::move(id)},
                                         {"window_ref", text_or_null(window_ref)},
                                         {"target_ref", text_or_null(target_ref)},
                                         {"next_tree_cursor", std::move(next_tree_cursor)},
                                         {"tree_complete", std::move(complete)}};
  }
  // Runs on the cut view, so that only references the caller receives become valid targets.
  record_publication(view);
  view["evidence_metadata"] = tools_common::sequence::observation_metadata("desktop", view);
  return view;
}

// Remembers what a page exposed, for later checks of cursors and references. A page without an
// observation id leaves no trace.
void Native::record_publication(const json::Object& page) {
  const auto id = text_of(page, "observation_id");
  if (!id) return;
  if (const auto* e = observation::collection(page, "node_enumeration"); e && e->is_object()) {
    // Stored with the display it belongs to, so selecting another display invalidates it. This
    // happens before the test for the current observation below.
    if (auto cursor = text_of(e->get_object(), "next_cursor")) published_cursor_ = TreeCursor{*id, *cursor, display_};
  }
  if (!current_ || text_of(*current_, "observation_id") != id) return;
  auto earlier = publication(*id);
  auto made = std::make_shared<PublishedObservation>();
  // Pages of one observation add up: after nodes 0 to 47 and then 48 to 95 have been shown,
  // targets from both pages are valid. A new object is built instead of changing the old one,
  // which others may still be holding.
  if (earlier) {
    made->targets = earlier->targets;
    made->windows = earlier->windows;
  }
  if (const auto* nodes = observation::collection(page, "nodes"); nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      if (auto ref = n.is_object() ? text_of(n.get_object(), "target_ref") : std::nullopt) made->targets.insert(*ref);
    }
  }
  const json::Value* windows = observation::collection(page, "active_windows");
  // Falls back to a top-level window list when the page has none in its accessibility part.
  if (windows == nullptr || !windows->is_array()) windows = page.if_contains("windows");
  if (windows != nullptr && windows->is_array()) {
    for (const auto& w : windows->get_array()) {
      if (auto ref = w.is_object() ? text_of(w.get_object(), "window_ref") : std::nullopt) made->windows.insert(*ref);
    }
  }
  const bool has_image = page.contains("image_base64") && page.at("image_base64").is_string();
  // A semantic page cut from an image observation has no image itself; this keeps its evidence and
  // refreshes the visual slot as well.
  const bool had_image = earlier && earlier->evidence;
  // The snapshot takes the full current record, not the cut page, and leaves out the encoded image
  // to keep the copy small.
  made->observation = *current_;
  made->observation.erase("image_base64");
  made->format = format_;
  made->display = display_;
  if (has_image || had_image) made->evidence = evidence_;
  std::shared_ptr<const PublishedObservation> shared = made;
  if (has_image || had_image) visual_ = shared;
  const auto* accessibility = page.if_contains("accessibility");
  // Pages with an accessibility part fill the semantic slot. If that slot already holds this
  // observation it is refreshed too, so both slots agree on the published references; an image
  // alone leaves an older semantic publication in place.
  if ((accessibility && accessibility->is_object()) ||
      (semantic_ && text_of(semantic_->observation, "observation_id") == id)) {
    semantic_ = shared;
  }
}

// Derives the advertised actions from what the observation itself reports, so they can differ from
// one capture to the next.
void Native::annotate_input(json::Object& observation) const {
  const auto* a = observation.if_contains("accessibility");
  const json::Object* access = a && a->is_object() ? &a->get_object() : nullptr;
  const auto* p = observation.if_contains("projection");
  const json::Object* projection = p && p->is_object() ? &p->get_object() : nullptr;
  json::Value& caps = observation["capabilities"];
  if (!caps.is_object()) caps = json::Object{};
  auto& c = caps.get_object();
  c["observation_projections"] = json::Array{"auto", "semantic", "visual", "combined"};
  const auto* nodes = access ? access->if_contains("nodes") : nullptr;
  c["semantic_search"] = observation::foreground_ref(observation).has_value() && nodes && nodes->is_array();
  // A set, so an operation offered by many nodes is listed once and in a stable order.
  std::set<std::string> actions;
  if (nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      const auto* ops = n.is_object() ? n.get_object().if_contains("semantic_operations") : nullptr;
      if (ops == nullptr || !ops->is_array()) continue;
      for (const auto& op : ops->get_array()) {
        if (op.is_string()) actions.insert(std::string(op.get_string()));
      }
    }
  }
  json::Array semantic_actions;
  for (const auto& a2 : actions) semantic_actions.emplace_back(a2.c_str());
  const bool events = flag_of(access, "event_access");
  // Typing needs event access as well as text input: with text_input alone, neither "key" nor
  // "type" is offered.
  const bool typing = events && flag_of(access, "text_input");
  json::Array supported;
  if (events) supported.emplace_back("key");
  if (typing) supported.emplace_back("type");
  // semantic_observation builds its projection without this flag, so pointer actions are offered
  // only where a projection states that it is ready for them.
  if (flag_of(projection, "pointer_ready")) {
    for (const char* kind : {"click", "double_click", "right_click", "move", "scroll", "drag"})
      supported.emplace_back(kind);
  }
  c["semantic_actions"] = std::move(semantic_actions);
  c["supported_actions"] = std::move(supported);
  c["text_input"] = json::Object{
      {"transport", typing ? "quartz_unicode" : "unavailable"},
      {"utf8", typing},
      {"insertion", typing},
      {"selection_replacement", typing},
      {"line_break", flag_of(access, "multiline_text_input") ? "literal_text" : "unavailable"},
      {"set_entire_field_operation", actions.contains("set_value") ? json::Value("semantic.set_value") : json::Value()},
      {"readback_required", true},
      {"requires_verified_target", true}};
}

// References are one-based positions in the grant, which resolve_display turns back into indexes,
// so their meaning depends on the order of grant_. With display_ at 0, the capture reference is
// "display-1"; it is written only on request, and semantic captures pass false because they take
// no image.
void Native::annotate_displays(json::Object& observation, bool capture_ref) const {
  json::Array displays;
  for (std::size_t i = 0; i < grant_.size(); ++i) {
    const auto& d = grant_[i];
    // Stays null when the helper gave no origin, which keeps an unknown position distinct from a
    // display at 0, 0.
    json::Value origin = nullptr;
    if (d.origin) origin = json::Array{d.origin->first, d.origin->second};
    displays.push_back(json::Object{{"display_ref", "display-" + std::to_string(i + 1)},
                                    {"name", d.name},
                                    {"origin", std::move(origin)},
                                    {"width", d.width},
                                    {"height", d.height}});
  }
  observation::accessibility_of(observation)["displays"] = std::move(displays);
  if (capture_ref) observation["capture_display_ref"] = "display-" + std::to_string(display_ + 1);
}

}  // namespace kovra::tools_computer
