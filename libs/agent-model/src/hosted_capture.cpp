// The hosted capture's frame handling.

#include "kovra/agent_model/hosted_capture.hpp"

#include "hosted_json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_model::hosted {

using detail::at;
using detail::text;
using detail::unsigned_index;

namespace {

// Bytes of base64 image payload inside a frame: they do not count against the budget.
std::uint64_t image_bytes(const json::Value& frame) {
  // Payload can sit in a finished item, in the items of a final response and in a partial image.
  // The base64 text is measured, not the decoded image, because the sum is subtracted from the
  // frame's serialized length.
  std::uint64_t m = 0;
  if (text(at(frame, {"item", "type"})) == "image_generation_call") {
    if (const auto r = text(at(frame, {"item", "result"}))) m += r->size();
  }
  if (const auto* output = at(frame, {"response", "output"}); output && output->is_array()) {
    for (const auto& e : output->get_array()) {
      if (text(at(e, {"type"})) != "image_generation_call") continue;
      if (const auto r = text(at(e, {"result"}))) m += r->size();
    }
  }
  if (const auto p = text(at(frame, {"partial_image_b64"}))) m += p->size();
  return m;
}

// Replaces a value that is not an object with an empty one, losing the old value, so block_delta
// and block_stop first make sure they hold an object or null.
json::Object& as_object(json::Value& v) {
  if (!v.is_object()) v = json::Object{};
  return v.as_object();
}

}  // namespace

// Takes one frame through a fixed sequence: size budget, citation, state change by type, then
// activities. Activities come last because walk reads the items that the state change has just
// stored. The result holds only activities that are new or changed.
std::vector<HostedActivity> Capture::frame(json::Value frame) {
  std::vector<HostedActivity> out;
  // Once the budget is exceeded, later frames are ignored without being measured, and finish
  // reports the limit.
  if (limit_exceeded_ && frame_bytes_ > kFrameBudget) return out;
  // Both sizes must be taken before the partial image is erased, or its bytes would be subtracted
  // without having been counted. A frame of 5000 bytes with 4200 of image payload adds 800.
  const std::uint64_t n = json::to_string(frame).size();
  const std::uint64_t m = image_bytes(frame);
  // Guards the unsigned subtraction against wrapping.
  if (n >= m) frame_bytes_ += n - m;
  if (frame.is_object()) frame.as_object().erase("partial_image_b64");
  // The frame that crosses the limit is itself dropped: its items and citations are not captured.
  if (frame_bytes_ > kFrameBudget) {
    limit_exceeded_ = true;
    return out;
  }
  // Runs before the type is looked at, since it recognises a citation by its place in the frame
  // and not by the frame's name.
  stream_citation(frame);
  const auto type = text(at(frame, {"type"}));
  if (!type) {
    saw_frame_ = true;
    return out;
  }
  const std::string_view t = *type;
  if (t == "error") {
    failed_ = true;
    // saw_frame_ is passed before this frame could set it, so it tells from_frame whether a
    // non-error frame came earlier.
    failure_ = failure::ProtocolFailure::from_frame(provider_, frame, saw_frame_);
    return out;
  }
  saw_frame_ = true;
  if (t == "response.created") {
    const auto id = text(at(frame, {"response", "id"}));
    response_id_ = id ? std::optional<std::string>(*id) : std::nullopt;
  } else if (t == "response.completed") {
    completed_ = true;
    // Clears a failure set by an earlier frame, so a completed response outweighs an error seen on
    // the way.
    failed_ = false;
    response_tail(frame);
  } else if (t == "response.failed") {
    completed_ = true;
    failed_ = true;
    failure_ = failure::ProtocolFailure::from_frame(provider_, frame, true);
    response_tail(frame);
  } else if (t == "response.incomplete") {
    completed_ = true;
    failed_ = false;
    const auto reason = text(at(frame, {"response", "incomplete_details", "reason"}));
    // The token limit is recorded by flag alone, and finish accepts such a response even with tool
    // input still open. Other reasons store a failure_ with their code.
    if (reason == "max_output_tokens") {
      max_tokens_ = true;
    } else {
      max_tokens_ = false;
      const char* code = reason == "content_filter" ? "content_filter" : "response_incomplete";
      failure_ = failure::ProtocolFailure::from_response(provider_, std::nullopt, json::Object{{"code", code}}, true);
    }
    response_tail(frame);
  } else if (t == "response.output_item.done") {
    if (const auto i = unsigned_index(at(frame, {"output_index"}))) {
      const auto* item = at(frame, {"item"});
      json::Value copy = item ? *item : json::Value(nullptr);
      // The image is taken out of the copy before it is stored, so accepted base64 text lives in
      // images_ and not a second time in items_.
      capture_image(copy);
      items_.insert_or_assign(*i, std::move(copy));
    }
  } else if (t == "response.content_part.added") {
    if (text(at(frame, {"part", "type"})) == "output_text") ++text_parts_;
  } else if (t == "message_start") {
    const auto id = text(at(frame, {"message", "id"}));
    response_id_ = id ? std::optional<std::string>(*id) : std::nullopt;
    const auto* usage = at(frame, {"message", "usage"});
    usage_ = usage ? *usage : json::Value(nullptr);
  } else if (t == "message_delta") {
    if (const auto stop = text(at(frame, {"delta", "stop_reason"}))) {
      // Both flags are set from the same stop reason, so a later reason clears what an earlier one
      // set.
      pause_turn_ = *stop == "pause_turn";
      max_tokens_ = *stop == "max_tokens";
    }
    if (const auto* usage = at(frame, {"usage"}); usage && usage->is_object()) {
      auto& target = as_object(usage_);
      // Usage is merged member by member: {"input_tokens":10,"output_tokens":1} followed by
      // {"output_tokens":50} gives 10 and 50. Replacing the whole object would lose the input
      // count.
      for (const auto& member : usage->get_object()) target.insert_or_assign(member.key(), member.value());
    }
  } else if (t == "message_stop") {
    completed_ = true;
  } else if (t == "content_block_start") {
    if (const auto i = unsigned_index(at(frame, {"index"}))) {
      if (text(at(frame, {"content_block", "type"})) == "text") ++text_parts_;
      const auto* block = at(frame, {"content_block"});
      items_.insert_or_assign(*i, block ? *block : json::Value(nullptr));
    }
  } else if (t == "content_block_delta") {
    if (const auto i = unsigned_index(at(frame, {"index"}))) block_delta(*i, frame);
  } else if (t == "content_block_stop") {
    if (const auto i = unsigned_index(at(frame, {"index"}))) block_stop(*i);
  }
  // Progress frames report by name; the walk runs only after frames that can store or finish an
  // item. Block deltas are left out, as tool input is readable only once block_stop has parsed it.
  if (t.rfind("response.image_generation_call.", 0) == 0 || t.rfind("response.web_search_call.", 0) == 0) {
    progress(t, frame, out);
  } else if (t == "response.completed" || t == "response.failed" || t == "response.incomplete" ||
             t == "response.output_item.done" || t == "content_block_start" || t == "content_block_stop") {
    walk(out);
  }
  return out;
}

// Keeps a streamed citation once per pair of URL and title. It goes into citations_, which audit
// reads, and also into pending_citations_.
void Capture::stream_citation(const json::Value& frame) {
  const json::Value* c = frame.is_object() && frame.get_object().contains("annotation")
                             ? at(frame, {"annotation"})
                             : at(frame, {"delta", "citation"});
  const auto url = text(at(c, {"url"}));
  if (!url || !detail::web_url(*url)) return;
  const std::string title(text(at(c, {"title"})).value_or(*url));
  std::string key = std::string(*url) + "\n" + title;
  if (!citation_keys_.insert(std::move(key)).second) return;
  Citation citation{std::string(*url), title, std::nullopt, std::nullopt, std::nullopt};
  if (const auto cited = text(at(c, {"cited_text"}))) citation.cited_text = std::string(*cited);
  citations_.push_back(citation);
  pending_citations_.push_back(std::move(citation));
}

// Takes the final response as the authority: its output list replaces the items gathered so far,
// numbered from 0 by position. Without such a list the earlier items stay, whereas id and usage
// are overwritten even when absent.
void Capture::response_tail(const json::Value& frame) {
  const auto id = text(at(frame, {"response", "id"}));
  response_id_ = id ? std::optional<std::string>(*id) : std::nullopt;
  const auto* usage = at(frame, {"response", "usage"});
  usage_ = usage ? *usage : json::Value(nullptr);
  const auto* output = at(frame, {"response", "output"});
  if (output == nullptr || !output->is_array()) return;
  std::map<std::uint64_t, json::Value> items;
  std::uint64_t i = 0;
  for (const auto& element : output->get_array()) {
    json::Value copy = element;
    capture_image(copy);
    items.emplace(i++, std::move(copy));
  }
  items_ = std::move(items);
}

// Moves an image's base64 text into images_ and leaves a small reference in the item. The same
// image can arrive twice, in output_item.done and again in the final response; the id keeps it
// from being stored twice, while both copies get the reference.
void Capture::capture_image(json::Value& v) {
  if (text(at(v, {"type"})) != "image_generation_call") return;
  const auto id = text(at(v, {"id"}));
  if (!id) return;
  const std::string item_id(*id);
  auto recorded = [&]() -> const GeneratedImage* {
    for (const auto& image : images_) {
      if (image.id == item_id) return &image;
    }
    return nullptr;
  };
  if (const auto result = text(at(v, {"result"})); result && !result->empty()) {
    if (recorded() == nullptr) {
      if (images_.size() >= kMaxImages) {
        // Only the first error is kept, and finish returns it ahead of other outcomes.
        if (!error_code_) error_code_ = Error::Code("image_generation_too_many_images");
      } else if (result->size() > kMaxImageBytes) {
        if (!error_code_) error_code_ = Error::Code("image_generation_output_too_large");
      } else {
        const auto format = text(at(v, {"output_format"}));
        std::string mime = format == "png"    ? "image/png"
                           : format == "jpeg" ? "image/jpeg"
                           : format == "webp" ? "image/webp"
                                              : image_mime_;
        // The digest covers the base64 text as received, not the decoded image bytes.
        GeneratedImage image{item_id, std::move(mime), std::string(*result), sha256_hex(*result), std::nullopt};
        if (const auto prompt = text(at(v, {"revised_prompt"}))) image.revised_prompt = std::string(*prompt);
        images_.push_back(std::move(image));
      }
    }
    // The payload is cleared for refused and repeated images too. It must happen after the last
    // use of result, which is a view into this value.
    v.as_object()["result"] = nullptr;
  }
  // Also runs for an item that arrived without a payload, so it still gets the reference if its
  // image was recorded earlier.
  if (const auto* image = recorded()) {
    json::Object ref;
    ref.emplace("sha256", image->sha256);
    ref.emplace("mime", image->mime);
    v.as_object()["kovra_image"] = std::move(ref);
  }
}

// Adds one delta to the block at index. Input fragments are gathered even when no such block is
// stored; block_stop then marks the response incomplete.
void Capture::block_delta(std::uint64_t index, const json::Value& frame) {
  const auto* d = at(frame, {"delta"});
  // A fragment is usually not valid JSON alone, so the pieces are joined here and parsed only at
  // the end of the block.
  if (const auto partial = text(at(d, {"partial_json"}))) open_inputs_[index] += *partial;
  const auto it = items_.find(index);
  if (it == items_.end()) return;
  json::Value& b = it->second;
  if (!b.is_object() && !b.is_null()) return;  // a block that is not an object keeps its form
  for (const std::string_view key : {"text", "thinking", "signature"}) {
    const auto add = text(at(d, {key}));
    if (!add) continue;
    auto& o = as_object(b);
    const auto before = text(o.if_contains(key));
    // Text grows by appending, so "Hel" and "lo" give "Hello". The joined string is built anew
    // before the assignment, since before is a view into the value being replaced.
    o[key] = std::string(before.value_or("")) + std::string(*add);
  }
  if (d != nullptr && d->is_object() && d->get_object().contains("citation")) {
    auto& o = as_object(b);
    // A missing or null citations member becomes a list when the first citation arrives.
    if (!o["citations"].is_array()) o["citations"] = json::Array{};
    o["citations"].as_array().push_back(d->get_object().at("citation"));
  }
}

// Parses the gathered input and stores it on the item as input, where search_rule finds the query.
// A block without gathered input needs nothing. Entries left in open_inputs_ are therefore blocks
// that never stopped, which finish tests for.
void Capture::block_stop(std::uint64_t index) {
  const auto open = open_inputs_.find(index);
  if (open == open_inputs_.end()) return;
  // The text is moved out first because erase destroys the map entry that holds it.
  const std::string partial = std::move(open->second);
  open_inputs_.erase(open);
  const auto it = items_.find(index);
  if (it == items_.end()) {
    incomplete_input_ = true;
    return;
  }
  if (!it->second.is_object() && !it->second.is_null()) {
    incomplete_input_ = true;
    return;
  }
  auto parsed = json::parse(partial);
  auto& o = as_object(it->second);
  if (!parsed) {
    // Unparsable input is kept as raw text for the transcript, but finish still rejects the
    // response unless the token limit explains the cut.
    o["incomplete_input_json"] = partial;
    incomplete_input_ = true;
    return;
  }
  o["input"] = std::move(parsed).value();
}

}  // namespace kovra::agent_model::hosted
