#pragma once
// The foreground window's accessibility tree, walked breadth-first and handed out a page at a
// time: at most 18 reported controls a page, 512 elements a tree, 120 ms a page. Reported controls
// are retained under node ids that stay while the control stays the same.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/ax_readers.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

namespace tree {
inline constexpr std::size_t kPageNodes = 18;
inline constexpr std::uint64_t kMaxVisited = 512;
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::uint64_t kChildBatch = 24;
inline constexpr std::uint64_t kMaxChildOffset = 512;
inline constexpr std::size_t kMaxTargets = 512;
inline constexpr auto kPageTime = std::chrono::milliseconds(120);

struct Visit {
  std::uint32_t depth = 0;
  AxRef element;
};
struct Children {
  std::uint32_t depth = 0;
  std::uint64_t offset = 0;
  AxRef element;
};
using Work = std::variant<Visit, Children>;
}  // namespace tree

struct Page {
  json::Array nodes;
  json::Object enumeration;
};

struct TreeState {
  std::optional<std::deque<tree::Work>> queue;
  std::vector<AxRef> seen;
  std::string cursor;
  std::uint64_t visited = 0;
  bool incomplete = false;
  std::unordered_map<std::string, Target> targets;
  std::optional<WindowIdentity> window;

  void reset();
  void begin(platform::Accessibility& ax, const WindowIdentity& window);
  Result<void> resume(const WindowIdentity& window, const std::string& cursor);
  Page next_page(platform::Platform& p, const WindowIdentity& window, const std::string& window_id,
                 const std::optional<AxRef>& focused_candidate);
  std::optional<std::string> find_retained_id(const AxRef& element, const std::string& role,
                                              const std::string& name) const;
};

}  // namespace kovra::capture_helper
