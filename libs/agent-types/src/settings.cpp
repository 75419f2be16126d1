#include "kovra/agent_types/settings.hpp"

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::settings {

namespace {

// C0 and C1 control characters, taken as scalar values of the UTF-8 text.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = unicode::next(text, i);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

constexpr std::uint32_t kMinWindow = 4096;
constexpr std::uint32_t kMaxWindow = 10000000;

}  // namespace

Result<void> Settings::validate() const {
  if (web_search) KOVRA_TRY_VOID(web_search->validate());
  if (image_generation) KOVRA_TRY_VOID(image_generation->validate());
  if (model.size() > 128 || model.find("::") != std::string::npos || has_control(model))
    return Error::coded(kInvalidSettings, "Model không hợp lệ.");
  if (locale != "vi" && locale != "en") return Error::coded(kInvalidSettings, "Ngôn ngữ không hợp lệ.");
  if (context_window) {
    const std::uint32_t window = *context_window;
    if (window < kMinWindow || window > kMaxWindow || max_output_tokens >= window / 2)
      return Error::coded(kInvalidSettings, "Ngân sách output phải nhỏ hơn một nửa context window.");
  }
  if (minimum_context_window) {
    const std::uint32_t minimum = *minimum_context_window;
    if (minimum < kMinWindow || minimum > kMaxWindow)
      return Error::coded(kInvalidSettings, "Ngân sách ngữ cảnh tối thiểu phải từ 4.096 đến 10.000.000 token.");
    if (!context_window || *context_window < minimum)
      return Error::coded(
          kInvalidSettings,
          "Giới hạn ngữ cảnh của model thấp hơn ngân sách tối thiểu đã đặt; chọn model có giới hạn lớn hơn "
          "hoặc điều chỉnh mức tối thiểu.");
  }
  if (max_output_tokens < 256 || max_output_tokens > 1000000) {
    return Error::coded(kInvalidSettings, "Ngân sách output không hợp lệ.");
  }
  if (provider_account &&
      (provider_account->empty() || provider_account->size() > 128 || has_control(*provider_account)))
    return Error::coded(kInvalidSettings, "Tài khoản nhà cung cấp không hợp lệ.");
  return ok();
}

Result<Settings> Settings::from_json(std::string_view text) { return json::read_text<Settings>(text); }
Result<Settings> Settings::from_value(const json::Value& value) { return json::read_value<Settings>(value); }
void Settings::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string Settings::to_json() const { return json::to_text(*this); }
json::Value Settings::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_types::settings
