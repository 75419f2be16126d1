#pragma once
// What provider-hosted tools (web search, image generation, ...) did during one model response.
// A transcript has no storage of its own: it travels as the value of a `provider` part of the
// response's assistant message, and with it through the journal and every later request.
// JSON codecs of these records: kovra/agent_types/hosted_codecs.hpp (include from .cpp files).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::agent_types::hosted {

// One web page consulted by a hosted search.
struct WebSource {
  std::string url;
  std::string title;

  bool operator==(const WebSource&) const = default;
};

// One source cited by the answer; an absent member equals only an absent one.
struct Citation {
  std::string url;
  std::string title;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::string> cited_text;

  bool operator==(const Citation&) const = default;
};

// One hosted step of a response, as the model request layer recorded it.
struct HostedActivity {
  std::string id;
  std::optional<std::string> request_id;
  std::string status;
  std::optional<std::string> action;
  std::optional<std::string> query;
  std::vector<std::string> queries;
  std::optional<std::string> url;
  std::optional<std::string> pattern;
  std::optional<std::string> error_code;

  bool operator==(const HostedActivity&) const = default;
};

// A generated image kept outside the transcript, named under "kovra_image" of an output item.
struct GeneratedImageRef {
  std::string sha256;
  std::string mime;

  // The reference held by an output item, or none when the item carries no readable one.
  static std::optional<GeneratedImageRef> of(const json::Value& item);

  bool operator==(const GeneratedImageRef&) const = default;
};

// The hosted tool work of one response. The members that may be missing on reading come first.
struct HostedTranscript {
  bool omit_completed_search = false;
  std::optional<std::string> response_id;
  std::vector<WebSource> sources;
  std::uint32_t version = 0;
  std::string scope;      // replay identity: items go back only to a request of the same scope
  std::string transport;  // wire protocol of the response
  std::vector<json::Value> items;
  std::vector<Citation> citations;
  std::vector<HostedActivity> activities;
  json::Value usage;  // as the provider sent it, null included
  bool continuation = false;

  // The only format version a stored transcript may carry.
  static constexpr std::uint32_t kVersion = 1;

  // {"hosted_response": <transcript>}: the value a provider part stores.
  json::Value value() const;
  // The transcript under "hosted_response" of a value; none when absent, unreadable or of another
  // version. Never fails: a value that does not read counts as no transcript.
  static std::optional<HostedTranscript> from_value(const json::Value& value);
  // The output items a later request to the same provider hands back.
  std::vector<json::Value> replay_items() const;
  // Citations and sources as one text for the model, marked as untrusted evidence.
  std::string neutral_sources() const;

  bool operator==(const HostedTranscript&) const = default;
};

}  // namespace kovra::agent_types::hosted
