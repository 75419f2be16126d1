// The child-agent registry's operations, each one test-and-change under the lock.

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "kovra/agent_core/agents.hpp"

namespace kovra::agent_core::agents {
namespace {

RunHandles fresh_handles() { return {async::CancellationToken(), std::make_shared<std::atomic<bool>>(false)}; }

void stop(const RunHandles& handles) {
  handles.stop_requested->store(true);
  handles.token.cancel();
}

}  // namespace

bool Registry::drive(const std::string& parent, const std::string& child, bool conversation) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = children_.try_emplace(child);
  if (!inserted) {
    it->second.rerun = true;
    return false;
  }
  it->second.parent = parent;
  it->second.handles = fresh_handles();
  it->second.conversation = conversation;
  return true;
}

RunHandles Registry::next_run(const std::string& child) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(child);
  if (it == children_.end()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRunnerNotEntered.size()), kRunnerNotEntered.data());
    std::abort();
  }
  // The old token is released, not cancelled: a run that is over keeps what it had.
  it->second.handles = fresh_handles();
  it->second.run.reset();
  it->second.rerun = false;
  return it->second.handles;
}

void Registry::started(const std::string& child, const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(child); it != children_.end()) it->second.run = run_id;
}

bool Registry::idle(const std::string& child) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(child);
  if (it == children_.end()) return true;
  if (it->second.rerun) return false;
  children_.erase(it);
  return true;
}

bool Registry::driving(const std::string& child) {
  std::lock_guard lock(mutex_);
  return children_.contains(child);
}

void Registry::cancel_run(const std::string& child, const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(child);
  if (it == children_.end()) return;
  // Only the run the interrupt was aimed at, or the one about to start.
  if (it->second.run && *it->second.run != run_id) return;
  stop(it->second.handles);
}

std::vector<std::string> Registry::stop_agent(const std::string& child) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> work{child};
  std::vector<std::string> stopped;
  // Parents taken from drive calls could name each other; each session is walked once.
  std::unordered_set<std::string> seen;
  while (!work.empty()) {
    const std::string current = std::move(work.back());
    work.pop_back();
    if (!seen.insert(current).second) continue;
    if (auto it = children_.find(current); it != children_.end()) {
      stop(it->second.handles);
      if (it->second.run) stopped.push_back(*it->second.run);
    }
    for (const auto& [id, record] : children_) {
      if (record.parent == current && !record.conversation) work.push_back(id);
    }
  }
  return stopped;
}

}  // namespace kovra::agent_core::agents
