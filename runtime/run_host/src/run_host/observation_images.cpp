// Screenshots in device tool results.

#include "kovra/runtime/run_host/observation_images.hpp"

#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/observations.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

// The screenshot member the tool left in its data: a screenshot that failed the image check is
// not taken out of the data.
bool has_screenshot_member(const json::Value& data) {
  const auto* fields = data.if_object();
  return fields != nullptr && fields->contains("image_base64");
}

}  // namespace

std::string_view publication_source(const tools::ToolSpec& spec) {
  switch (spec.family) {
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: return "browser";
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction: return "desktop";
    default: return {};
  }
}

bool omit_images(agent_core::ToolResult& result, bool supports_vision) {
  const bool has_image = !result.images.empty() || has_screenshot_member(result.data);
  if (!has_image) return false;
  if (supports_vision) return true;
  result.images.clear();
  if (auto* fields = result.data.if_object()) {
    fields->erase("image_base64");
    (*fields)["image_omitted"] = kImageOmitted;
  }
  return false;
}

std::optional<json::Value> observation_of(const tools::ToolSpec& spec, const agent_core::ToolResult& result) {
  const std::string_view source = publication_source(spec);
  const auto* fields = result.data.if_object();
  if (source.empty() || fields == nullptr) return std::nullopt;
  json::Object copy = *fields;
  if (!result.images.empty()) {
    const SharedText& data = result.images.front().data;
    copy["image_base64"] = json::String(data.data(), data.size());
  } else if (const auto* image = copy.if_contains("image_base64"); image == nullptr || !image->is_string()) {
    return std::nullopt;
  }
  copy["publication_source"] = source;
  return json::Value(std::move(copy));
}

agent_core::ports::Task<Result<agent_core::ToolResult>> settle_images(
    std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<const tools::ToolSpec> spec,
    std::string conversation_id, std::string run_id, agent_core::ToolResult result, bool supports_vision) {
  if (!omit_images(result, supports_vision)) co_return result;
  auto observation = observation_of(*spec, result);
  if (!observation) co_return result;
  auto record = [conversation_id = std::move(conversation_id), run_id = std::move(run_id),
                 observation = std::move(*observation)](store::Store::Locked& store) {
    return store::record_observation(store.connection(), run_id, conversation_id, observation);
  };
  auto recorded = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(record));
  if (!recorded) co_return std::move(recorded).error();
  co_return result;
}

}  // namespace kovra::runtime::run_host
