#pragma once
// Lenient reads of members of observation records and helper replies: a member that is absent or
// of another type reads as nothing.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::tools_computer::reads {

inline std::optional<std::string> text_of(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

inline std::optional<std::uint64_t> count_of(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

inline const json::Object* object_of(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// A process id written as decimal text (the helper's "application"); nothing for any other text.
inline std::optional<int> pid_of(const json::Object& o, std::string_view name) {
  const auto text = text_of(o, name);
  if (!text || text->empty()) return std::nullopt;
  int pid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (error != std::errc() || end != text->data() + text->size() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether a list read from a record (its operations, its actions) holds `item`.
inline bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace kovra::tools_computer::reads
