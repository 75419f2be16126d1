#pragma once
// The step language's small text forms: key chords read from the model, one-line Vietnamese labels
// of steps for the person, and one line per observed control for the model.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_observation.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::tools_common::surface {

struct KeyChord {
  std::vector<Modifier> modifiers;  // each once, in the order first written
  std::string key;                  // lower-cased, with the short names spelt out
  bool operator==(const KeyChord&) const = default;
};

// A chord such as "ctrl+s", or the problem text that names what is wrong with it.
struct KeysProblem {
  std::string text;
};
std::variant<KeyChord, KeysProblem> parse_keys(std::string_view keys);

// The display name of a control id, when the caller knows one.
using NameLookup = std::function<std::optional<std::string>(std::string_view id)>;

// The step's label for approval cards and step lists. The lookup is asked once for each control,
// window or tab the step names, in the order the step names them.
std::string label_with(const Step& step, const NameLookup& lookup);

// One control as one line of text for the model.
std::string line(const Control& control);

// The observation as the model sees it: its controls as lines.
json::Value observation_json(const Observation& observation);

}  // namespace kovra::tools_common::surface
