#pragma once
// An MCP client of the plainest kind over a started transport: one request at a time, each
// answered by the reply of its id, for tests and benchmarks that start a server themselves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::testing {

class McpTransportClient {
 public:
  explicit McpTransportClient(std::unique_ptr<tools_mcp::Transport> transport) : transport_(std::move(transport)) {
    tools_mcp::TransportCallbacks callbacks;
    callbacks.message = [this](json::Value message) {
      std::lock_guard guard(lock_);
      received_.push_back(std::move(message));
      changed_.notify_all();
    };
    callbacks.ended = [this] {
      std::lock_guard guard(lock_);
      ended_ = true;
      changed_.notify_all();
    };
    transport_->start(std::move(callbacks));
  }
  // The transport goes first: its reader thread must not outlive what its callbacks touch.
  ~McpTransportClient() { transport_.reset(); }
  McpTransportClient(const McpTransportClient&) = delete;
  McpTransportClient& operator=(const McpTransportClient&) = delete;

  // The result of one request, or null when none came within ten seconds.
  json::Value request(std::string_view method, json::Value params) {
    const std::int64_t id = ++next_id_;
    if (!transport_->send(
            json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}})) {
      return nullptr;
    }
    std::unique_lock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        const auto* found = it->as_object().if_contains("id");
        if (found == nullptr || *found != json::Value(id)) continue;
        json::Value out = it->as_object().contains("result") ? it->as_object().at("result") : json::Value(nullptr);
        received_.erase(it);
        return out;
      }
      if (ended_ || changed_.wait_until(guard, deadline) == std::cv_status::timeout) return nullptr;
    }
  }

  // What one tool call reported as its structured content; null for anything else.
  json::Value probe(std::string_view name, json::Object arguments = {}) {
    auto result = request("tools/call", json::Object{{"name", name}, {"arguments", std::move(arguments)}});
    if (!result.is_object() || !result.as_object().contains("structuredContent")) return nullptr;
    return result.at("structuredContent");
  }

  void drop() { transport_.reset(); }

 private:
  std::unique_ptr<tools_mcp::Transport> transport_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<json::Value> received_;
  bool ended_ = false;
  std::int64_t next_id_ = 0;
};

}  // namespace kovra::testing
