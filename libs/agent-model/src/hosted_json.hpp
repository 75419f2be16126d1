#pragma once
// Small readers of provider JSON shared by the hosted capture's modules.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::agent_model::hosted::detail {

// The value at a dotted path, or null when a key is missing or a step is not an object.
inline const json::Value* at(const json::Value* v, std::initializer_list<std::string_view> path) {
  for (const std::string_view key : path) {
    if (v == nullptr || !v->is_object()) return nullptr;
    v = v->get_object().if_contains(key);
  }
  return v;
}
inline const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  return at(&v, path);
}

inline std::optional<std::string_view> text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A JSON integer without sign, fraction or exponent that fits in 64 bits.
inline std::optional<std::uint64_t> unsigned_index(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

inline bool web_url(std::string_view url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

}  // namespace kovra::agent_model::hosted::detail
