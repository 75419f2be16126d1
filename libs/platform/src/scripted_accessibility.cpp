// The scripted world's accessibility elements and processes.

#include "kovra/platform/scripted.hpp"

namespace kovra::platform {

// Answers accessibility queries from a table of nodes keyed by id, with every access to the shared
// state guarded by mu_. Setters fill the table and the process facts; the methods that look a node
// up by the path of its AxRef return invalid_element when it is absent. Reads through copy first
// run the hooks left by at_read, so the world can change between two reads, while set and perform
// add lines to ax_log_.
AxRef ScriptedWorld::add_node(const std::string& id, ScriptedNode node) {
  std::lock_guard lock(mu_);
  nodes_[id] = std::move(node);
  return ref(id);
}

void ScriptedWorld::remove_node(const AxRef& r) {
  std::lock_guard lock(mu_);
  nodes_.erase(r.path);
}

void ScriptedWorld::set_attribute(const AxRef& r, const std::string& attribute, AxValue value) {
  std::lock_guard lock(mu_);
  // Indexing creates the node when the path is unknown, so setting an attribute on a removed
  // element brings that element back.
  nodes_[r.path].attributes[attribute] = std::move(value);
}

void ScriptedWorld::set_frontmost(std::optional<int> pid) {
  std::lock_guard lock(mu_);
  frontmost_ = pid;
}

void ScriptedWorld::set_secure_input(bool on) {
  std::lock_guard lock(mu_);
  secure_ = on;
}

void ScriptedWorld::set_process_start(int pid, std::optional<std::uint64_t> micros) {
  std::lock_guard lock(mu_);
  // A stored nullopt and a pid with no entry look the same to start_time: both report an exited
  // process.
  starts_[pid] = micros;
}

void ScriptedWorld::at_read(const std::string& attribute, int nth, std::function<void()> change) {
  std::lock_guard lock(mu_);
  read_hooks_.push_back(ReadHook{attribute, nth, std::move(change)});
}

std::vector<std::string> ScriptedWorld::ax_log() {
  std::lock_guard lock(mu_);
  return ax_log_;
}

bool ScriptedWorld::secure_input() {
  std::lock_guard lock(mu_);
  return secure_;
}

// Gathers the due hooks under the lock but calls them after releasing it, since a hook may call
// setters such as set_attribute, which take mu_ themselves.
void ScriptedWorld::run_read_hooks(std::string_view attribute) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = read_hooks_.begin(); it != read_hooks_.end();) {
      // Only reads of the hook's own attribute count down: from 2, the first matching read leaves
      // 1 and the second reaches 0, which makes the hook due and removes it.
      if (it->attribute == attribute && --it->left <= 0) {
        due.push_back(std::move(it->change));
        it = read_hooks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : due) f();
}

int ScriptedWorld::set_timeout(const AxRef&, double) { return ax_error::success; }

AxCopy ScriptedWorld::copy(const AxRef& element, std::string_view attribute) {
  // Comes before the lookup so that this very read sees what a hook changed, even if the hook
  // removed the node.
  run_read_hooks(attribute);
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return AxCopy{ax_error::invalid_element, {}};
  if (auto e = node->second.errors.find(std::string(attribute)); e != node->second.errors.end()) {
    return AxCopy{e->second, {}};
  }
  auto a = node->second.attributes.find(std::string(attribute));
  if (a == node->second.attributes.end()) return AxCopy{ax_error::no_value, {}};
  return AxCopy{ax_error::success, a->second};
}

AxCopy ScriptedWorld::copy_range(const AxRef& element, std::string_view attribute, std::uint64_t index,
                                 std::uint64_t max) {
  AxCopy whole = copy(element, attribute);
  if (whole.error != ax_error::success) return whole;
  const auto* items = whole.value.as<AxArray>();
  if (items == nullptr) return AxCopy{ax_error::illegal_argument, {}};
  AxArray out;
  // Of 5 items, index 3 with max 10 gives items 3 and 4; an index past the end gives an empty
  // array and still success.
  for (std::uint64_t i = index; i < items->size() && out.size() < max; ++i) out.push_back((*items)[i]);
  return AxCopy{ax_error::success, AxValue{std::move(out)}};
}

int ScriptedWorld::action_names(const AxRef& element, std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return ax_error::invalid_element;
  names = node->second.actions;
  return ax_error::success;
}

int ScriptedWorld::settable(const AxRef& element, std::string_view attribute, bool& settable) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return ax_error::invalid_element;
  settable = node->second.settable.count(std::string(attribute)) > 0;
  return ax_error::success;
}

int ScriptedWorld::set(const AxRef& element, std::string_view attribute, const AxValue& value) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return ax_error::invalid_element;
  // Logged before the scripted result is checked, so a refused set shows in the log although the
  // attribute keeps its value.
  ax_log_.push_back("set " + element.path + " " + std::string(attribute));
  if (node->second.set_result != ax_error::success) return node->second.set_result;
  node->second.attributes[std::string(attribute)] = value;
  return ax_error::success;
}

int ScriptedWorld::perform(const AxRef& element, std::string_view action) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return ax_error::invalid_element;
  ax_log_.push_back("perform " + element.path + " " + std::string(action));
  return node->second.perform_result;
}

int ScriptedWorld::pid(const AxRef& element, int& pid) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(element.path);
  if (node == nodes_.end()) return ax_error::invalid_element;
  pid = node->second.pid;
  return ax_error::success;
}

Result<std::uint64_t> ScriptedWorld::start_time(int pid) {
  std::lock_guard lock(mu_);
  auto it = starts_.find(pid);
  if (it == starts_.end() || !it->second) return Error::coded("process_exited", "Process exited");
  return *it->second;
}

// Chooses the smallest matching node, because a nested element lies within its containers.
// Attributes come straight from the map, so no read hook fires; without a match, element is left
// untouched.
int ScriptedWorld::element_at(int pid, PointF at, AxRef& element) {
  std::lock_guard lock(mu_);
  double best = -1;
  for (const auto& [id, node] : nodes_) {
    if (node.pid != pid) continue;
    auto pos = node.attributes.find("AXPosition");
    auto size = node.attributes.find("AXSize");
    if (pos == node.attributes.end() || size == node.attributes.end()) continue;
    const auto* p = pos->second.as<PointF>();
    const auto* s = size->second.as<AxSize>();
    if (p == nullptr || s == nullptr) continue;
    // Right and bottom edges are outside: a node at x 10 with width 20 covers 10 up to, but not
    // including, 30.
    if (at.x < p->x || at.y < p->y || at.x >= p->x + s->width || at.y >= p->y + s->height) continue;
    const double area = s->width * s->height;
    // Negative means nothing found yet. A node of 100 by 100 sets 10000, then one of 20 by 20 wins
    // with 400.
    if (best < 0 || area < best) {
      best = area;
      element = ref(id);
    }
  }
  return best < 0 ? ax_error::no_value : ax_error::success;
}

}  // namespace kovra::platform
