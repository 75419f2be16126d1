// The tree walk.

#include "kovra/capture_helper/tree.hpp"

#include <algorithm>

#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/window_server.hpp"
#include "kovra/tools_common/process.hpp"

namespace kovra::capture_helper {

namespace ax_error = platform::ax_error;

// Walks the accessibility tree of one window in pages, using a queue of work that survives between
// calls. `begin` starts an observation, `resume` checks that a cursor still belongs to it, and
// `next_page` takes work from the queue until a limit is reached. Work is either a batch of
// children to list or an element to examine, and each adds further work at the back. Elements
// worth publishing are retained under ids that later requests can name.
void TreeState::reset() {
  queue.reset();
  seen.clear();
  cursor.clear();
  visited = 0;
  incomplete = false;
  targets = {};
  window.reset();
}

// Restarts the walk. Targets are kept if the window is the same, so elements seen before can get
// their old ids back; another window clears them.
void TreeState::begin(platform::Accessibility& ax, const WindowIdentity& w) {
  if (!window || !same_window_identity(*window, w)) reset();
  window = w;
  queue.emplace();
  queue->push_back(tree::Children{0, 0, w.window});
  // Built in its place: moving a finished Visit into the queue's variant makes g++ 12 at -O2 warn,
  // wrongly, that the other alternative's members may be read uninitialised.
  if (auto sheet = element_attribute(ax, w.window, "AXAttachedSheet")) {
    // Placed ahead of the window's children, so an attached sheet is examined before the content
    // behind it.
    queue->emplace_front(std::in_place_type<tree::Visit>, 0U, *sheet);
  }
  seen.clear();
  cursor.clear();
  visited = 0;
  incomplete = false;
}

// Each unfinished page issues a new cursor, so only the latest one continues the walk, and only
// for the same window.
Result<void> TreeState::resume(const WindowIdentity& w, const std::string& given) {
  if (!queue || cursor != given || !window || !same_window_identity(*window, w)) {
    return rejected("semantic_cursor_stale", "The macOS window changed; start a new semantic observation");
  }
  return {};
}

// Role and name must match as well as the element, so a control that was renamed gets a new id.
std::optional<std::string> TreeState::find_retained_id(const AxRef& element, const std::string& role,
                                                       const std::string& name) const {
  for (const auto& [id, target] : targets) {
    if (target.element == element && target.role == role && target.name == name) return id;
  }
  return std::nullopt;
}

namespace {

struct PageWalk {
  platform::Platform& p;
  TreeState& tree;
  const WindowIdentity& window;
  const std::string& window_id;
  const std::optional<AxRef>& candidate;
  json::Array nodes;

  void children(const tree::Children& work) {
    auto batch = p.ax.copy_range(work.element, "AXChildren", work.offset, tree::kChildBatch);
    // These errors mean there are no children to list here, so the walk still counts as complete;
    // other errors mark it incomplete.
    if (batch.error == ax_error::no_value || batch.error == ax_error::attribute_unsupported ||
        batch.error == ax_error::illegal_argument) {
      return;
    }
    const auto* items = batch.value.as<platform::AxArray>();
    if (batch.error != ax_error::success || items == nullptr) {
      tree.incomplete = true;
      return;
    }
    // Collected before anything is queued, so a batch with an entry that is not an element adds
    // none of its children.
    std::vector<AxRef> kids;
    for (const auto& item : *items) {
      const auto* ref = item.as<AxRef>();
      if (ref == nullptr) {
        tree.incomplete = true;
        return;
      }
      kids.push_back(*ref);
    }
    for (auto& kid : kids) tree.queue->push_back(tree::Visit{work.depth, std::move(kid)});
    // A short batch is the last one. A full one queues a further read at the next offset, even
    // though that may turn out to find nothing.
    if (kids.size() != tree::kChildBatch) return;
    const std::uint64_t next = work.offset + tree::kChildBatch;
    if (next >= tree::kMaxChildOffset) {
      tree.incomplete = true;
      return;
    }
    tree.queue->push_back(tree::Children{work.depth, next, work.element});
  }

  void visit(const tree::Visit& work) {
    const AxRef& e = work.element;
    // An element can be reached twice, for instance as the sheet and as a child of the window; the
    // first visit counts.
    if (std::find(tree.seen.begin(), tree.seen.end(), e) != tree.seen.end()) return;
    tree.seen.push_back(e);
    ++tree.visited;
    // Returning here also leaves out the element's children, as do the hidden and private-role
    // checks below.
    if (element_pid(p.ax, e) != window.pid) return;
    if (boolean_attribute(p.ax, e, "AXHidden") == true) return;
    const auto role = string_attribute(p.ax, e, "AXRole", 64);
    if (!role) {
      tree.incomplete = true;
      return;
    }
    if (is_private_role(*role)) return;
    if (auto subrole = string_attribute(p.ax, e, "AXSubrole", 64); subrole && is_private_role(*subrole)) return;
    // Children are queued before the remaining checks, so a container that is not published
    // itself, or lies outside the window frame, is still searched.
    if (work.depth >= tree::kMaxDepth) tree.incomplete = true;
    else tree.queue->push_back(tree::Children{work.depth + 1, 0, e});
    // The candidate gets no node from the walk, but its children were queued just above.
    if (candidate && *candidate == e) return;
    const auto frame = element_frame(p.ax, e);
    if (!frame || !frame_contains(window.frame, *frame)) return;
    const auto name = element_name(p.ax, e);
    const auto value = value_string(p.ax, e);
    std::optional<std::string> text;
    if (*role == "AXStaticText" && value) text = bounded_string(*value, 128);
    const std::string node_id = tree.find_retained_id(e, *role, name.text).value_or(tools_common::id());
    Target target{*role, name.text, name.source, value.has_value(), e};
    json::Object record = node_record(p.ax, window, window_id, node_id, target);
    const bool readable = record["exact_text_readable"].as_bool();
    const bool operable = !record["semantic_operations"].as_array().empty();
    // A node is published only if its text can be read or some operation applies.
    if (!readable && !operable) return;
    // A full map is emptied rather than trimmed, so ids issued earlier stop resolving from this
    // point.
    if (tree.targets.size() >= tree::kMaxTargets) tree.targets.clear();
    tree.targets[node_id] = std::move(target);
    record["text"] = text ? json::Value(text->c_str()) : json::Value();
    nodes.push_back(std::move(record));
  }
};

}  // namespace

// The limits are tested between work items, so an item begun just before the deadline still runs
// to its end.
Page TreeState::next_page(platform::Platform& p, const WindowIdentity& w, const std::string& window_id,
                          const std::optional<AxRef>& candidate) {
  const auto deadline = p.clock.now() + tree::kPageTime;
  PageWalk walk{p, *this, w, window_id, candidate, {}};
  if (!queue) queue.emplace();
  while (walk.nodes.size() < tree::kPageNodes && visited < tree::kMaxVisited && p.clock.now() <= deadline &&
         !queue->empty()) {
    tree::Work work = std::move(queue->front());
    queue->pop_front();
    if (auto* c = std::get_if<tree::Children>(&work)) walk.children(*c);
    else walk.visit(std::get<tree::Visit>(work));
  }
  json::Value next_cursor;
  // No cursor is issued once the visit cap is reached, even with work left. The page then reports
  // `complete` false and `coverage_limited` true, which tells the caller that asking again will
  // not help.
  if (!queue->empty() && visited < tree::kMaxVisited) {
    cursor = tools_common::id();
    next_cursor = json::Value(cursor.c_str());
  } else {
    cursor.clear();
  }
  const bool complete = queue->empty() && !incomplete;
  Page page;
  page.nodes = std::move(walk.nodes);
  page.enumeration = json::Object{{"scope", "foreground_window"},
                                  {"complete", complete},
                                  {"continuation_supported", true},
                                  {"visited", visited},
                                  {"next_cursor", next_cursor},
                                  {"coverage_limited", next_cursor.is_null() && !complete}};
  return page;
}

}  // namespace kovra::capture_helper
