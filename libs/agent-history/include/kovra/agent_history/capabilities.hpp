#pragma once
// The retrieval features the runtime reports to the desktop app: search is lexical only, and no
// embedding search exists. The configuration types fix only their written form.

#include <cstdint>
#include <optional>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::agent_history::embedding {

struct EmbeddingIdentity {
  std::string adapter;
  std::string model;
  std::string revision;
  std::string tokenizer_revision;
  std::uint64_t dimensions = 0;
  std::uint64_t max_input_tokens = 0;
  std::string format_revision;
};

struct RetrievalConfiguration {
  bool semantic_enabled = false;
  std::optional<EmbeddingIdentity> embedding;
};

json::Value to_value(const RetrievalConfiguration& configuration);

// {"mode":"lexical","semantic_available":false,"embedding_adapters":[],"configuration":{...}}
json::Object capabilities();

}  // namespace kovra::agent_history::embedding
