#pragma once
// Wire codecs: each turns a chat request into one provider's HTTP request body, and that
// provider's streamed frames back into stream events. A codec object serves one call: it keeps
// what the stream has said so far to build the end record.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_model/sse.hpp"

namespace kovra::agent_model::codec {

struct WireRequest {
  std::string path;  // relative to the endpoint's base URL
  std::string body;  // compact JSON
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<WireRequest> encode(const ModelIdentity& model, const chat::Request& request,
                                     const chat::Options& options) const = 0;
  // One server-sent event; `parsed` is its data as JSON, or null when it is not JSON. An error
  // frame of the provider fails with the classified provider failure.
  virtual Result<void> read(const sse::Event& event, const json::Value* parsed,
                            std::vector<chat::StreamEvent>& out) = 0;
  // The body ended cleanly; a protocol whose end record is implied by the body's end adds it here.
  virtual void finish(std::vector<chat::StreamEvent>& out) = 0;
  // True once the end record was produced; later frames are not read.
  virtual bool ended() const = 0;
};

// `provider` is the provider id the failures are classified for ("openai", "anthropic", ...).
std::unique_ptr<Codec> make(AdapterKind kind, std::string provider);

// Shared helpers of the codecs.
std::string compact(const json::Value& value);
// Merges `extra` into `body` at the top level, replacing members of the same name.
void merge_extra(json::Object& body, const json::Object& extra);
// The call arguments as JSON: a text that parses, else the text itself as a string value.
json::Value arguments_from_text(std::string_view text);
// The provider's error frame, classified; `saw_frames` tells whether output frames came before.
Error frame_failure(std::string_view provider, const json::Value& frame, bool saw_frames);

}  // namespace kovra::agent_model::codec
