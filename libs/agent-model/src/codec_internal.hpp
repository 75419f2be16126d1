#pragma once
// Constructors of the individual wire codecs and small JSON readers they share.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_model/codec.hpp"

namespace kovra::agent_model::codec {

std::unique_ptr<Codec> make_responses(std::string provider);
std::unique_ptr<Codec> make_anthropic(std::string provider);
std::unique_ptr<Codec> make_gemini(std::string provider);
std::unique_ptr<Codec> make_chat_completions(AdapterKind dialect, std::string provider);

inline const json::Value* member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(name);
}
inline const json::Value* member(const json::Value& v, std::string_view name) { return member(&v, name); }

inline std::string_view text_of(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

inline std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

inline json::String jstr(std::string_view s) { return json::String(s.data(), s.size()); }

// What an answer of chunk frames keeps from frame to frame before each frame's own content: the
// provider it answers for, the response id, whether Start went out, and whether output came.
struct ChunkStream {
  explicit ChunkStream(std::string for_provider) : provider(std::move(for_provider)) {}

  // The opening of each chunk frame: one that carries an error object fails the answer, the first
  // other one emits Start, and a non-empty id under `id_member` is kept.
  Result<void> open(const json::Value& frame, std::string_view id_member, std::vector<chat::StreamEvent>& out);

  std::string provider;
  std::string response_id;
  bool started = false;
  bool saw_output = false;
};

// The binaries of one request body. A codec puts the placeholder `slot` gives where a binary's
// text belongs, and `write` writes the body with each binary's bytes taken straight from its
// shared buffer: an image is copied once, into the body. A placeholder carries a marker drawn at
// random for each body, which no text of the request can hold by chance.
class BodyBinaries {
 public:
  BodyBinaries();
  // A string value that stands for `prefix` followed by `data`.
  json::Value slot(std::string prefix, SharedText data);
  // The compact text of `body` with every placeholder replaced.
  std::string write(const json::Value& body) const;

 private:
  struct Slot {
    std::string prefix;
    SharedText data;
  };
  std::string marker_;
  std::vector<Slot> slots_;
};

}  // namespace kovra::agent_model::codec
