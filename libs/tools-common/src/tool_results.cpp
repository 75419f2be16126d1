// Tool result images and outcomes.

#include "kovra/tools_common/tool_results.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::tools_common::result {
namespace {

// Takes images out of tool results, reads outcomes from receipts and builds history values.
// take_image handles one image held in top-level fields, while take_mcp_images walks content
// blocks, leaves a short record for each image and then uses Placeholders to clear copies from the
// structured content. history_value goes the other way and writes the same two image fields that
// take_image reads. member() gives null for a non-object as well as for a missing field, and
// string_is and text_or_empty accept null, so lookups can be chained without checks in between.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

json::Value* member(json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

bool string_is(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

std::string text_or_empty(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The payloads taken out of image blocks, each with the placeholder that stands for it; the first
// block with a given payload names it.
class Placeholders {
 public:
  void add(std::string data, std::string placeholder) {
    if (index_.contains(data)) return;
    // The index must view the stored strings, because the parameters have been moved from by this
    // point.
    auto& slot = pairs_.emplace_back(std::move(data), std::move(placeholder));
    index_.emplace(std::string_view(slot.first), &slot.second);
  }

  bool empty() const { return pairs_.empty(); }

  // The structured content with whole-text copies of a payload, or data URLs of one, replaced.
  void replace_in(json::Value& v) const {
    if (v.is_string()) {
      std::string_view text = v.get_string();
      std::string_view compared = text;
      // Only the part after the marker is compared, but the whole string is replaced: with payload
      // "AAAA", the text "data:image/png;base64,AAAA" becomes just the placeholder. Text that
      // merely contains a payload is left alone.
      if (text.size() >= 5 && text.starts_with("data:")) {
        const auto marker = text.find(";base64,", 5);
        if (marker != std::string_view::npos) compared = text.substr(marker + 8);
      }
      if (auto it = index_.find(compared); it != index_.end()) v = *it->second;
      return;
    }
    if (v.is_array()) {
      for (auto& e : v.get_array()) replace_in(e);
    } else if (v.is_object()) {
      // Member values are visited, while the keys stay untouched.
      for (auto& m : v.get_object()) replace_in(m.value());
    }
  }

 private:
  std::deque<std::pair<std::string, std::string>> pairs_;  // stable addresses for the index's keys
  std::unordered_map<std::string_view, const std::string*> index_;
};

// The extra member is either "attached" with the image's number or "omitted" with a reason.
json::Object image_record(const std::string& mime, std::string_view member, json::Value value) {
  json::Object out;
  out["type"] = "image";
  out["mimeType"] = mime;
  out[member] = std::move(value);
  return out;
}

}  // namespace

Result<std::optional<ToolImage>> take_image(json::Value& result) {
  if (!result.is_object()) return std::optional<ToolImage>();
  auto& object = result.get_object();
  const json::Value* image = object.if_contains("image_base64");
  // A result without an image is a normal case and gives an empty optional, not an error.
  if (image == nullptr) return std::optional<ToolImage>();
  const json::Value* type = object.if_contains("content_type");
  if (type == nullptr || !type->is_string()) return Error::coded("tool_image_mime_missing", "Tool image MIME missing");
  if (!image->is_string()) return Error::coded("tool_image_encoding_invalid", "Invalid tool image encoding");
  // Both strings are copied because the erase below destroys the one that image points to. The
  // erase waits for validation, so a refused result keeps its image_base64. content_type stays in
  // the object either way.
  ToolImage out{std::string(type->get_string()), std::string(image->get_string())};
  KOVRA_TRY_VOID(out.validate());
  object.erase("image_base64");
  return std::optional<ToolImage>(std::move(out));
}

std::vector<ToolImage> take_mcp_images(json::Value& result) {
  std::vector<ToolImage> images;
  json::Value* data = member(result, "data");
  json::Value* content = data != nullptr ? member(*data, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return images;
  Placeholders placeholders;
  for (auto& block : content->get_array()) {
    if (!block.is_object()) continue;
    auto& object = block.get_object();
    // A copy is needed, since assigning to block below destroys the object this text lives in. The
    // payload is copied for the same reason.
    const std::string mime = text_or_empty(object.if_contains("mimeType"));
    const json::Value* kind = object.if_contains("type");
    if (string_is(kind, "resource")) {
      if (json::Value* resource = object.if_contains("resource"); resource != nullptr && resource->is_object()) {
        // The note is added only when a blob was really removed, so resources that carry text stay
        // unchanged.
        if (resource->get_object().erase("blob") != 0) resource->get_object()["omitted"] = "binary";
      }
    } else if (string_is(kind, "image")) {
      std::string payload = text_or_empty(object.if_contains("data"));
      std::string placeholder;
      // The limit counts accepted images, not blocks, so an image that fails validation uses up no
      // place.
      if (images.size() < kMaxMcpImages) {
        ToolImage image{mime, payload};
        if (image.validate()) {
          images.push_back(std::move(image));
          // The size is read after the push, so numbering starts at 1 and matches the image's
          // place in the returned list and the number in the placeholder.
          block = image_record(mime, "attached", images.size());
          placeholder = "[image " + std::to_string(images.size()) + ", attached]";
        } else {
          block = image_record(mime, "omitted", "unsupported");
          placeholder = "[image omitted: unsupported]";
        }
      } else {
        block = image_record(mime, "omitted", "limit");
        placeholder = "[image omitted: limit]";
      }
      // An empty payload is not registered, because it would match every empty string in the
      // structured content. Refused images are registered too, so their copies are also cleared.
      if (!payload.empty()) placeholders.add(std::move(payload), std::move(placeholder));
    } else if (string_is(kind, "audio")) {
      json::Object audio;
      audio["type"] = "audio";
      audio["mimeType"] = mime;
      audio["omitted"] = "unsupported";
      block = std::move(audio);
    }
  }
  // data cannot be null here, since content was found through it. The replacement waits until the
  // loop has collected the payloads from all blocks.
  if (json::Value* structured = member(*data, "structuredContent"); structured != nullptr && !placeholders.empty()) {
    placeholders.replace_in(*structured);
  }
  return images;
}

Outcome receipt_outcome(const json::Value& receipt, bool ended_normally) {
  // An explicit outcome settles the matter alone. One that cannot be read gives uncertain and does
  // not fall back to the status.
  if (const json::Value* outcome = member(receipt, "outcome")) {
    auto read = agent_core::invocation::outcome_from_value(*outcome);
    return read ? *read : Outcome::uncertain;
  }
  const json::Value* status = member(receipt, "status");
  if (string_is(status, "cleanup_unconfirmed") || string_is(status, "uncertain")) return Outcome::uncertain;
  if (string_is(status, "running")) return Outcome::pending;
  if (string_is(status, "cancelled")) return Outcome::cancelled;
  if (string_is(status, "failed")) return Outcome::failed;
  // This comes before the exit code, so an "exited" receipt with isError true is failed even when
  // exit_code is 0.
  if (const json::Value* error = member(receipt, "isError");
      error != nullptr && error->is_bool() && error->get_bool()) {
    return Outcome::failed;
  }
  if (string_is(status, "rejected")) return Outcome::rejected;
  // Only an explicit false counts as rejected. A missing or non-boolean field falls through.
  if (const json::Value* executed = member(receipt, "executed");
      executed != nullptr && executed->is_bool() && !executed->get_bool()) {
    return Outcome::rejected;
  }
  if (string_is(status, "exited")) {
    const json::Value* code = member(receipt, "exit_code");
    if (code != nullptr && code->is_int64()) return code->get_int64() == 0 ? Outcome::succeeded : Outcome::failed;
    // A number may be held as unsigned, so that form is accepted as far as it fits the signed
    // range.
    if (code != nullptr && code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return code->get_uint64() == 0 ? Outcome::succeeded : Outcome::failed;
    }
    return Outcome::uncertain;  // missing, fractional or past the signed 64-bit range
  }
  if (string_is(status, "interrupted")) return Outcome::uncertain;
  // ended_normally matters only when no field above has decided.
  return ended_normally ? Outcome::succeeded : Outcome::uncertain;
}

Result<json::Value> history_value(agent_core::ToolResult result) {
  // The value has one pair of image fields, so a second image would have no place.
  if (result.images.size() > 1) {
    return Error::coded("history_image_count", "History returned more than one selected image");
  }
  json::Value base;
  if (result.data.is_object()) {
    base = std::move(result.data);
  } else {
    json::Object wrapped;
    // Data that is not an object is wrapped, because the fields below need an object to go into.
    wrapped["content"] = std::move(result.data);
    base = std::move(wrapped);
  }
  auto& object = base.get_object();
  // These assignments replace members of the same name that came with the data.
  object["outcome"] = std::string(agent_core::name(result.outcome));
  object["history_evidence"] = std::move(result.evidence);
  if (!result.images.empty()) {
    const ToolImage& image = result.images.front();
    KOVRA_TRY_VOID(image.validate());
    object["image_base64"] = json::String(image.data.data(), image.data.size());
    object["content_type"] = image.mime;
  }
  return base;
}

}  // namespace kovra::tools_common::result
