#pragma once
// Conversation resources: files and screenshots a run publishes into its conversation, stored
// whole with a manifest, each shown as an assistant message of its own; and their reads.
// Everything runs while the caller holds the store mutex.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/resource_sources.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
}

namespace kovra::runtime::store::resources {

inline constexpr std::string_view kNameInvalid = "resource_name_invalid";
inline constexpr std::string_view kObservationDenied = "resource_observation_denied";
inline constexpr std::string_view kImageUnavailable = "resource_image_unavailable";
inline constexpr std::string_view kImageTooLarge = "resource_image_too_large";
inline constexpr std::string_view kBatchLimit = "resource_batch_limit";
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::uint64_t kMaxImagePixels = 40000000;
inline constexpr std::int64_t kMaxBatchResources = 20;
inline constexpr std::int64_t kMaxBatchBytes = 52428800;

struct Invocation {
  std::string conversation_id;
  std::string run_id;
  std::string invocation_id;
};

// Validates, stores and announces one resource (a `message.completed` event through `feed`, whose
// line leaves after the commit); a repeat for the same invocation answers the first manifest.
// `permissions` is the task grant in force, which every remote command behind the run must allow.
Result<json::Value> record(Store::Locked& store, EventFeed& feed, const Invocation& invocation,
                           const json::Value& arguments, const SourceGrant& grant, const json::Value& permissions,
                           const async::CancellationToken& cancellation);

// {resource, data}: the manifest and the content in standard base64.
Result<json::Object> get(Store::Locked& store, std::string_view conversation_id, std::string_view id);
// (count, bytes) already stored by the run's invocations of the same model response.
Result<std::pair<std::int64_t, std::int64_t>> batch_usage(sqlite::Database& db, std::string_view run_id,
                                                          std::string_view invocation_id);

// Width and height from an image's header (PNG, JPEG, GIF, WebP), without decoding pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view content);

}  // namespace kovra::runtime::store::resources
