#pragma once
// What the provider's own hosted tools did during one response: the capture watches every raw
// frame (Responses or Messages shape), rebuilds the output items without image payloads, records
// generated images once, derives activities and collects citations; at the end it becomes the
// response's hosted transcript.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_types/hosted.hpp"

namespace kovra::agent_model::hosted {

using agent_types::hosted::Citation;
using agent_types::hosted::HostedActivity;
using agent_types::hosted::HostedTranscript;

inline constexpr std::uint64_t kFrameBudget = 33554432;
inline constexpr std::size_t kMaxImages = 16;
inline constexpr std::size_t kMaxImageBytes = 8000000;

struct GeneratedImage {
  std::string id;
  std::string mime;
  std::string data;  // the base64 text as received
  std::string sha256;
  std::optional<std::string> revised_prompt;
  bool operator==(const GeneratedImage&) const = default;
};

class Capture {
 public:
  explicit Capture(std::string provider) : provider_(std::move(provider)) {}
  Capture& with_image_mime(std::string mime) {
    image_mime_ = std::move(mime);
    return *this;
  }

  // One parsed frame (the capture edits its own copy); the activities it created or changed.
  std::vector<HostedActivity> frame(json::Value frame);

  std::vector<Citation> take_pending_citations() { return std::exchange(pending_citations_, {}); }
  std::vector<GeneratedImage> take_images() { return std::exchange(images_, {}); }

  // A failure the frame observer read from a frame.
  void record_failure(failure::ProtocolFailure f) {
    failure_ = std::move(f);
    failed_ = true;
  }
  std::optional<failure::ProtocolFailure> take_failure() { return std::exchange(failure_, std::nullopt); }
  const std::optional<failure::ProtocolFailure>& recorded_failure() const { return failure_; }
  void mark_limit_exceeded() { limit_exceeded_ = true; }

  std::uint64_t text_parts() const { return text_parts_; }
  bool saw_frame() const { return saw_frame_; }
  bool max_tokens() const { return max_tokens_; }

  HostedTranscript audit(const std::string& scope, const std::string& transport) const;
  // The transcript of a finished response, or the code of what keeps it from being one.
  Result<HostedTranscript> finish(const std::string& scope, const std::string& transport) const;

 private:
  void stream_citation(const json::Value& frame);
  void response_tail(const json::Value& frame);
  void capture_image(json::Value& item);
  void block_delta(std::uint64_t index, const json::Value& frame);
  void block_stop(std::uint64_t index);
  void progress(std::string_view type, const json::Value& frame, std::vector<HostedActivity>& out);
  void walk(std::vector<HostedActivity>& out);
  void search_rule(const json::Value& item, std::string_view kind, std::vector<HostedActivity>& out);
  void image_rule(const json::Value& item, std::vector<HostedActivity>& out);
  void upsert(HostedActivity a, std::vector<HostedActivity>& out);

  std::string provider_;
  std::string image_mime_ = "image/png";
  std::vector<GeneratedImage> images_;
  std::vector<Citation> pending_citations_;
  std::vector<Citation> citations_;
  std::optional<std::string> response_id_;
  std::optional<failure::ProtocolFailure> failure_;
  json::Value usage_;
  std::optional<Error::Code> error_code_;
  std::map<std::uint64_t, json::Value> items_;
  std::map<std::string, HostedActivity> activities_;
  std::uint64_t frame_bytes_ = 0;
  std::map<std::uint64_t, std::string> open_inputs_;
  std::uint64_t text_parts_ = 0;
  std::set<std::string> citation_keys_;
  bool completed_ = false;
  bool max_tokens_ = false;
  bool pause_turn_ = false;
  bool failed_ = false;
  bool saw_frame_ = false;
  bool limit_exceeded_ = false;
  bool incomplete_input_ = false;
};

// Whether a URL may be shown in an activity: http(s), no credentials, at most 4096 bytes.
bool safe_activity_url(std::string_view url);

}  // namespace kovra::agent_model::hosted
