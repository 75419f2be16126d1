// The visual side of the publication state: screenshots of a shared display, their crops and
// their publication with the encoded image.

#include <chrono>
#include <cmath>

#include "kovra/base/base64.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_common/sequence.hpp"
#include "kovra/tools_computer/native.hpp"
#include "json_reads.hpp"

namespace kovra::tools_computer {
using reads::text_of;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(SteadyClock::time_point from, SteadyClock::time_point to = SteadyClock::now()) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}


std::optional<double> number_of(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

json::Value finite(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

}  // namespace

Result<image::Rect> Native::crop_bounds(const json::Object& request, const std::optional<json::Object>& current,
                                        std::uint32_t width, std::uint32_t height) {
  const auto* region_value = request.if_contains("region");
  if (region_value == nullptr) return image::Rect{0, 0, width, height};
  const auto& region = region_value->get_object();
  if (!current) return observation::failure("crop_invalid", "Crop requires a current observation");
  const auto* transform = current->if_contains("image_transform");
  if (transform == nullptr || !transform->is_object()) {
    return observation::failure("crop_invalid", "Crop transform is unavailable");
  }
  const auto& t = transform->get_object();
  const auto* crop = t.if_contains("crop");
  const auto iw = number_of(t, "image_width");
  const auto ih = number_of(t, "image_height");
  if (crop == nullptr || !crop->is_array() || crop->get_array().size() != 4 || !iw || !ih || *iw <= 0 || *ih <= 0) {
    return observation::failure("crop_invalid", "Crop transform is unavailable");
  }
  double c[4];
  for (int i = 0; i < 4; ++i) {
    if (!crop->get_array()[i].is_number()) return observation::failure("crop_invalid", "Crop transform is unavailable");
    c[i] = crop->get_array()[i].to_number<double>();
  }
  const double x = number_of(region, "x").value_or(-1), y = number_of(region, "y").value_or(-1);
  const double w = number_of(region, "width").value_or(0), h = number_of(region, "height").value_or(0);
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > *iw || y + h > *ih) {
    return observation::failure("crop_invalid", "Region lies outside the observed image");
  }
  const double sx = std::floor(c[0] + x * c[2] / *iw), sy = std::floor(c[1] + y * c[3] / *ih);
  const double sw = std::floor(w * c[2] / *iw), sh = std::floor(h * c[3] / *ih);
  if (sw < 1 || sh < 1 || sx + sw > width || sy + sh > height) {
    return observation::failure("crop_invalid", "Region lies outside the display");
  }
  return image::Rect{static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy), static_cast<std::uint32_t>(sw),
                     static_cast<std::uint32_t>(sh)};
}

Result<json::Object> Native::screenshot_path(const json::Object& request, const std::string& projection) {
  if (const auto* region = request.if_contains("region"); region && region->is_object()) {
    const auto current = current_observation();
    if (!current) {
      return observation::failure("crop_observation_stale", "A crop requires a current unconsumed observation");
    }
    const auto* named = region->get_object().if_contains("observation_id");
    if (named == nullptr || *named != current->at("observation_id")) {
      return observation::failure("crop_observation_stale", "Crop must reference the current observation");
    }
  }
  KOVRA_TRY_VOID(visual_observation(request, projection != "visual"));
  return publish_screenshot(projection);
}

Result<json::Object> Native::visual_observation(const json::Object& request, bool with_tree) {
  KOVRA_TRY_VOID(check_session());
  std::uint32_t index = display_;
  if (auto reference = text_of(request, "display_ref")) {
    auto resolved = resolve_display(*reference, grant_.size());
    if (!resolved) return observation::failure("display_reference_invalid", "Display is outside the shared scope");
    index = *resolved;
  }
  const bool cropping = request.contains("region");
  const auto previous = current_observation();
  if (cropping && (!previous || text_of(*previous, "capture_display_ref") != "display-" + std::to_string(index + 1))) {
    return observation::failure("crop_transform_changed", "Crop requires an observation from the same shared display");
  }
  if (index != display_) {
    visual_.reset();
    semantic_.reset();
    published_cursor_.reset();
  }
  if (with_tree) published_cursor_.reset();
  current_id_.reset();
  const auto start = SteadyClock::now();
  KOVRA_TRY(auto frame, session_->frame(index));
  display_ = index;
  const auto arrived = SteadyClock::now();
  auto sample =
      session_->evidence(with_tree ? capture_wire::command::semantic_snapshot : capture_wire::command::snapshot);
  const auto sampled = SteadyClock::now();
  format_ = text_of(request, "format").value_or("png");
  KOVRA_TRY(const image::Rect crop, crop_bounds(request, previous, frame.width, frame.height));
  image::Rgba source{frame.width, frame.height, std::move(frame.rgba)};
  KOVRA_TRY(auto projected, image::project(source, crop));
  const auto projected_at = SteadyClock::now();
  KOVRA_TRY_VOID(check_session());
  json::Value source_id = nullptr;
  if (cropping) {
    const auto& region = request.at("region").get_object();
    if (region.contains("observation_id")) source_id = region.at("observation_id");
  }
  const bool with_sample = sample.has_value();
  const char* kind = with_tree && with_sample ? "combined" : cropping ? "crop" : "visual";
  json::Object projection{{"kind", kind},
                          {"fresh", true},
                          {"pointer_ready", frame.pointer_ready},
                          {"source_observation_id", std::move(source_id)},
                          {"native_resolution", projected.width == crop.width && projected.height == crop.height}};
  if (with_sample) projection["consistency"] = "separate_capture_and_accessibility_samples";
  json::Object record{
      {"observation_id", tools_common::id()},
      {"session_generation", generation_},
      {"width", projected.width},
      {"height", projected.height},
      {"coordinate_space", "screenshot_pixels"},
      {"cursor_in_image", false},
      {"content_type", image::content_type(format_)},
      {"image_transform", json::Object{{"origin", json::Array{0, 0}},
                                       {"source_width", frame.width},
                                       {"source_height", frame.height},
                                       {"image_width", projected.width},
                                       {"image_height", projected.height},
                                       {"crop", json::Array{finite(crop.x), finite(crop.y), finite(crop.width),
                                                            finite(crop.height)}}}},
      {"projection", std::move(projection)},
      {"timing", json::Object{{"capture_wait_ms", elapsed_ms(start, arrived)},
                              {"accessibility_ms", elapsed_ms(arrived, sampled)},
                              {"projection_ms", elapsed_ms(sampled, projected_at)},
                              {"encode_ms", 0}}},
      {"observation_ms", elapsed_ms(start)},
      {"capabilities", json::Object{{"observation_projections", json::Array{"auto", "semantic", "visual", "combined"}},
                                    {"supported_actions", json::Array{}}}},
      {"notice",
       "This image shows one shared screen. Request a semantic observation for supported Accessibility actions."}};
  current_id_ = record.at("observation_id").get_string();
  if (with_sample) {
    record["accessibility"] = std::move(*sample);
    references_.annotate(record);
    annotate_input(record);
  } else if (frame.pointer_ready) {
    record["capabilities"].get_object()["supported_actions"] =
        json::Array{"click", "double_click", "right_click", "move", "scroll", "drag"};
  }
  annotate_displays(record, true);
  evidence_ = std::make_shared<const image::Rgba>(std::move(projected));
  tools_common::sequence::stamp_capture(record);
  current_ = record;
  return record;
}

Result<json::Object> Native::publish_screenshot(const std::string& projection) {
  if (!current_) {
    return Error::coded("computer_session",
                        "Input consumed this observation; capture fresh evidence before publication");
  }
  KOVRA_TRY_VOID(check_session());
  if (!evidence_) return Error::coded("computer_session", "Fresh evidence frame required");
  const auto start = SteadyClock::now();
  KOVRA_TRY(auto encoded, image::encode(*evidence_, format_));
  const std::uint64_t encode_ms = elapsed_ms(start);
  KOVRA_TRY_VOID(check_session());
  json::Object& stored = *current_;
  std::uint64_t evidence_ms = 0;
  if (const auto* v = stored.if_contains("observation_ms"); v && v->is_uint64()) evidence_ms = v->get_uint64();
  if (const auto* v = stored.if_contains("observation_ms"); v && v->is_int64() && v->get_int64() >= 0) {
    evidence_ms = static_cast<std::uint64_t>(v->get_int64());
  }
  stored["image_bytes"] = encoded.size();
  stored["encode_ms"] = encode_ms;
  stored["timing"].get_object()["evidence_ms"] = evidence_ms;
  stored["observation_ms"] = evidence_ms + encode_ms;
  stored["timing"].get_object()["encode_ms"] = encode_ms;
  json::Object view = observation::public_view(stored);
  view["image_base64"] = base64::encode(encoded);
  if (projection == "visual") view = visual_publication(std::move(view));
  record_publication(view);
  view["evidence_metadata"] = tools_common::sequence::observation_metadata("desktop", view);
  return view;
}

json::Object Native::visual_publication(json::Object view) const {
  json::Array windows;
  if (const auto* list = observation::collection(view, "active_windows"); list && list->is_array()) {
    for (const auto& w : list->get_array()) {
      if (!w.is_object()) continue;
      json::Object entry;
      for (const char* name : {"window_ref", "name", "active", "geometry", "placement", "display_ref", "display_refs",
                               "visibility", "window_operations"}) {
        const auto* v = w.get_object().if_contains(name);
        entry[name] = v ? *v : json::Value(nullptr);
      }
      windows.push_back(std::move(entry));
    }
  }
  view.erase("accessibility");
  view["windows"] = std::move(windows);
  json::Value displays = nullptr;
  if (current_) {
    if (const auto* d = observation::collection(*current_, "displays")) displays = *d;
  }
  view["displays"] = std::move(displays);
  return view;
}

}  // namespace kovra::tools_computer
