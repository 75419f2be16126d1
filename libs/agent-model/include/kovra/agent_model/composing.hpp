#pragma once
// Tool calls as they stream in: pieces of each call are gathered per call id, and after each piece
// a preview (the tool's name and its string arguments complete so far) is produced when it changed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_model/partial_object.hpp"
#include "kovra/base/json.hpp"

namespace kovra::agent_model::composing {

struct Call {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<json::Value> last;
  PartialObject reader;  // follows `arguments`
  bool last_from_reader = false;  // `last` was built from the reader's members
};

struct Preview {
  std::size_t index = 0;
  json::Value preview;  // {"name": ..., "arguments": {...}}
};

class Composing {
 public:
  // One streamed piece of a call. `name` is the canonical tool name, or empty when the piece has
  // none (or its wire name was refused).
  std::optional<Preview> chunk(std::string_view id, std::string_view name, const json::Value& arguments);

  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::vector<Call> calls_;
};

}  // namespace kovra::agent_model::composing
