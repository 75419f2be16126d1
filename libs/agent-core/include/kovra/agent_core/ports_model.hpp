#pragma once
// The model port and the records that cross it: the request moved into a call, the streamed
// events, the sink that takes them and the completed response.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::ports {

template <class T = void>
using Task = async::Task<T>;

// One record of a model stream, tagged by "kind".
struct ModelEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct HostedActivity {
    agent_types::hosted::HostedActivity activity;
    bool operator==(const HostedActivity&) const = default;
  };
  struct Citation {
    agent_types::hosted::Citation citation;
    bool operator==(const Citation&) const = default;
  };
  struct ResponseAudit {
    std::string provider;
    agent_types::hosted::HostedTranscript transcript;
    bool operator==(const ResponseAudit&) const = default;
  };
  struct ToolDelta {
    std::uint32_t index = 0;
    json::Value data;
    bool operator==(const ToolDelta&) const = default;
  };
  struct ResponseIdentity {
    std::string provider;
    std::string response_id;
    bool operator==(const ResponseIdentity&) const = default;
  };

  using Variant = std::variant<TextDelta, HostedActivity, Citation, ResponseAudit, ToolDelta, ResponseIdentity>;
  static constexpr std::array<std::string_view, 6> kinds = {"text_delta", "hosted_activity",  "citation",
                                                            "response_audit", "tool_delta", "response_identity"};

  Variant value;

  ModelEvent() = default;
  template <class Alt, class = std::enable_if_t<!std::is_same_v<std::decay_t<Alt>, ModelEvent>>>
  ModelEvent(Alt&& alt) : value(std::forward<Alt>(alt)) {}  // NOLINT implicit: an event is its alternative

  std::string_view kind() const { return kinds[value.index()]; }
  template <class Alt>
  const Alt* get() const {
    return std::get_if<Alt>(&value);
  }

  static Result<ModelEvent> from_json(std::string_view text);
  static Result<ModelEvent> from_value(const json::Value& value);
  // Compact text: "kind" first, then the kind's members.
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const ModelEvent&) const = default;
};

// The request moved into a model call.
struct ModelRequest {
  agent_types::settings::Settings settings;
  std::string system;
  std::vector<agent_types::context::Message> messages;
  std::vector<agent_types::ToolDefinition> tools;         // declared to the model
  std::vector<agent_types::ToolDefinition> loaded_tools;  // loaded after a deferred tool search
  std::optional<json::Value> output_format;               // absent for turn requests
};

// What a completed call answers.
struct ModelResponse {
  agent_types::context::Message message;  // the assistant's reply
  json::Value usage;                      // the provider's usage as it reported it
  bool truncated = false;                 // the answer was cut off at the output limit
  json::Value provider_data;              // handed on untouched
};

// Receives each event of a call in stream order, from any thread. Copies share one sink; the
// stream ends for the engine once every copy is gone.
using ModelEventSink = std::function<Result<void>(ModelEvent)>;

class ModelBackend {
 public:
  virtual ~ModelBackend() = default;

  // The settings to use for a summary request of the model of `settings` (only the reasoning
  // effort of the answer is taken).
  virtual agent_types::settings::Settings summary_settings(agent_types::settings::Settings settings) = 0;

  // Drops what the port remembers about the previous call.
  virtual Task<Result<void>> reset() = 0;

  // One streamed call filling the model stream `stream_id`. A failure is a model failure
  // (failure::ModelFailure) or another error; cancelling `cancellation` ends the call promptly
  // with a failure.
  virtual Task<Result<ModelResponse>> call(std::string stream_id, ModelRequest request, ModelEventSink sink,
                                           async::CancellationToken cancellation) = 0;

  // As call(); the port makes up the call's identifier itself (a new random UUID).
  virtual Task<Result<ModelResponse>> call_with_new_id(ModelRequest request, ModelEventSink sink,
                                                       async::CancellationToken cancellation) = 0;

  // The diagnostic of a failure that call() answered: what the provider said and how it was read,
  // for the run's records; null when the failure is not one of the model's. Default: the
  // diagnostic of a failure::ModelFailure, null for anything else.
  virtual json::Value failure_diagnostic(const Error& failure) const;
};

}  // namespace kovra::agent_core::ports
