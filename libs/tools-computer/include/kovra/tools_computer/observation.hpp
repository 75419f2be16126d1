#pragma once
// The references computer observations publish (`window_ref`, `target_ref`), stable for one
// element while the session generation lasts, and the model's view of an observation: internal
// identity members removed and uninformative nodes left out.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_computer::observation {

inline constexpr std::size_t kMaxReferences = 4096;

class References {
 public:
  // Gives every window and node of `accessibility` its reference, marks their geometry as
  // unverified, copies each node's window reference and writes the base capability block.
  void annotate(json::Object& observation);
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    std::string reference;
    std::uint64_t last_seen = 0;
  };
  void evict();
  json::Value generation_;
  std::unordered_map<std::string, Entry> table_;
  std::uint64_t sequence_ = 0;
};

// The base capability block.
json::Object base_capabilities();

bool informative_node(const json::Value& node);

// The observation as the model sees it.
json::Object public_view(json::Object observation);

// The error of a refusal the model can correct: code and reason.
Error failure(std::string_view code, std::string_view reason);

// The window reference of the single active window; "semantic_search_scope_unavailable" otherwise.
Result<std::string> foreground_ref(const json::Object& observation);

// Index-or-insert reads of `accessibility` and its collections.
json::Object& accessibility_of(json::Object& observation);
const json::Value* collection(const json::Object& observation, std::string_view name);

}  // namespace kovra::tools_computer::observation
