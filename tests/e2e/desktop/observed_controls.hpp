#pragma once
// What the desktop tests read in an observation the model was sent: its texts, and the id of a
// control line, as the model reads the lines.

#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::e2e {

// Every string inside a JSON value.
inline void strings_in(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.emplace_back(v.as_string());
  if (v.is_array()) {
    for (const auto& e : v.as_array()) strings_in(e, out);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) strings_in(e, out);
  }
}

// The id of the first control line with this role and name; without a name, of the first
// control of the role.
inline std::string id_of(const json::Value& output, const std::string& role, const std::string& name) {
  std::vector<std::string> lines;
  strings_in(output, lines);
  const std::string wanted = name.empty() ? " " + role : " " + role + " \"" + name + "\"";
  for (const auto& line : lines) {
    const auto at = line.find(wanted);
    if (at != std::string::npos && line.find(' ') == at) return line.substr(0, at);
  }
  return "";
}

}  // namespace kovra::e2e
