#pragma once
// How a Studio context the run started with shows in the run's activity list: a title naming the
// Studio and a detail saying where its state came from (or why it was left out), how many stores
// it summarised and what the person had selected.

#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::studios {

struct ContextActivity {
  std::string title;
  std::string detail;
};

// Reads `studio`, `state`, `data` and `selection` of one Studio context object; members that are
// missing or of another type read as absent.
ContextActivity context_activity(const json::Value& context);

}  // namespace kovra::runtime::studios
