#pragma once
// The state a JSON Schema evaluation walks with, and the text of its messages: where the walk
// stands in the value, the references and resources it went through, what was evaluated in
// place, and how values and locations are written into an error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema_internal.hpp"

namespace kovra::json_schema::walk {

using detail::Keyword;
using detail::Node;

// Where the walk stands in the value.
struct InstancePath {
  const InstancePath* up = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// One "$ref" the walk went through.
struct RefFrame {
  const RefFrame* up = nullptr;
  const Node* node = nullptr;  // the node holding the "$ref"
  const Keyword* ref = nullptr;
  const Node* target = nullptr;
};

// One schema resource the evaluation entered, for `$dynamicRef`.
struct Scope {
  const Scope* up = nullptr;
  std::uint32_t resource = 0;
};

// The members or items of one value that some keyword evaluated, by their position.
class Evaluated {
 public:
  void mark(std::size_t i, std::size_t size) {
    if (all_) return;
    if (marks_.size() < size) marks_.resize(size);
    marks_[i] = true;
  }
  void mark_all() { all_ = true; }
  bool marked(std::size_t i) const { return all_ || (i < marks_.size() && marks_[i]); }
  void merge(const Evaluated& other) {
    if (other.all_) all_ = true;
    if (all_) return;
    if (marks_.size() < other.marks_.size()) marks_.resize(other.marks_.size());
    for (std::size_t i = 0; i < other.marks_.size(); ++i) {
      if (other.marks_[i]) marks_[i] = true;
    }
  }

 private:
  std::vector<bool> marks_;
  bool all_ = false;
};

std::string_view view(const json::String& s);
// Compact text of a value for a message, cut after 100 characters.
std::string render(const json::Value& v);
std::string quote(std::string_view s);
std::string plural(std::uint64_t n, std::string_view one, std::string_view many);
// "\"a\", \"b\" were unexpected"
std::string unexpected_list(const std::vector<std::string>& names);
// The JSON Pointer of the walk's place in the value.
std::string instance_location(const InstancePath* path);
// The keyword's place along the evaluation path: the "$ref" keywords taken, then the keyword's
// place below the last reference's target.
std::string keyword_location(const std::string& absolute, const RefFrame* frame);

}  // namespace kovra::json_schema::walk
