// The retrieval capabilities object and the written form of the retrieval configuration.

#include "kovra/agent_history/capabilities.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

// Reading and writing share this one list of pairs of a JSON member name and a field, so a field
// added to the struct stays out of the written form until it is listed here.
template <>
struct Codec<agent_history::embedding::EmbeddingIdentity> : Record<agent_history::embedding::EmbeddingIdentity> {
  using T = agent_history::embedding::EmbeddingIdentity;
  static constexpr std::string_view name = "EmbeddingIdentity";
  static constexpr auto fields() {
    // The identity has no optional member: a vector means something only together with the model,
    // tokenizer and format that made it.
    return std::make_tuple(required("adapter", &T::adapter), required("model", &T::model),
                           required("revision", &T::revision), required("tokenizer_revision", &T::tokenizer_revision),
                           required("dimensions", &T::dimensions), required("max_input_tokens", &T::max_input_tokens),
                           required("format_revision", &T::format_revision));
  }
};

template <>
struct Codec<agent_history::embedding::RetrievalConfiguration>
    : Record<agent_history::embedding::RetrievalConfiguration> {
  using T = agent_history::embedding::RetrievalConfiguration;
  static constexpr std::string_view name = "RetrievalConfiguration";
  static constexpr auto fields() {
    // Only `embedding` may be absent, so a configuration can be written without naming any model.
    return std::make_tuple(required("semantic_enabled", &T::semantic_enabled), optional("embedding", &T::embedding));
  }
};

}  // namespace kovra::json

namespace kovra::agent_history::embedding {

json::Value to_value(const RetrievalConfiguration& configuration) { return json::to_json_value(configuration); }

// Takes no input and looks nothing up: the answer is the same on every call, with lexical search
// as the mode.
json::Object capabilities() {
  json::Object out;
  out["mode"] = "lexical";
  out["semantic_available"] = false;
  out["embedding_adapters"] = json::Array();
  // A default configuration goes through the same codec as a real one, so both have the same
  // members and form.
  out["configuration"] = to_value(RetrievalConfiguration{});
  return out;
}

}  // namespace kovra::agent_history::embedding
