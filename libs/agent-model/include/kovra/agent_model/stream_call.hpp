#pragma once
// The streamed model call: one attempt of a model turn, from the conversation to the provider's
// streamed answer, turned into engine events while it runs and into a completion at its end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/agent_model/hosted_cache.hpp"
#include "kovra/agent_model/provider_client.hpp"
#include "kovra/agent_model/receipts.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"

namespace kovra::agent_model::model {

// What one attempt leaves behind for its caller.
struct AttemptState {
  // Set by the first frame of any kind.
  std::atomic<bool> frames_seen{false};
  // Set by the first text, reasoning or tool-call output: from then on a repeat could duplicate
  // an answer the person already saw, so an attempt may be repeated only while this is false.
  std::atomic<bool> output_started{false};
  std::mutex identity_mutex;
  std::optional<receipts::Identity> identity;  // the first identity the stream announced

  std::optional<receipts::Identity> take_identity() {
    std::lock_guard lock(identity_mutex);
    return identity;
  }
};

struct CallInputs {
  std::string system;
  std::vector<agent_types::context::Message> messages;
  std::vector<agent_types::ToolDefinition> direct_tools;
  std::vector<agent_types::ToolDefinition> deferred_tools;
  std::string request_id;  // the "Idempotency-Key"; the same for every attempt of a turn
  agent_types::settings::Settings settings;
  ClientTarget target;  // used when no execution snapshot is given
  // The hosted-tool decisions of the turn; its target replaces `target`.
  std::shared_ptr<const hosted::ExecutionSnapshot> snapshot;

  CallInputs clone() const {
    return CallInputs{system, messages, direct_tools, deferred_tools, request_id, settings, target.clone(), snapshot};
  }
};

struct Completion {
  agent_types::context::Message message;
  json::Object audit;
  bool incomplete = false;
};

inline constexpr std::string_view kInterrupted = "Luồng model bị ngắt trước khi kết thúc; chưa thực thi tool.";
inline constexpr std::string_view kOutputIncomplete = "Model trả output chưa hoàn chỉnh; chưa thực thi tool.";
inline constexpr std::string_view kNoVision = "Model chưa được xác nhận hỗ trợ hình ảnh.";

// One attempt. The inputs are only read: every attempt of a turn shares them, messages and all,
// instead of copying the conversation again for each.
async::Task<Result<Completion>> stream_call(std::shared_ptr<const CallInputs> inputs,
                                            std::shared_ptr<AttemptState> state, agent_core::ports::ModelEventSink sink,
                                            async::CancellationToken token);

}  // namespace kovra::agent_model::model
