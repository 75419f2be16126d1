#include "kovra/agent_types/summary.hpp"

#include "kovra/agent_types/summary_codecs.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// The text between an opening fence and a closing one. Without a closing fence nothing is cut, so
// the fence stays in the body and the body does not read.
std::string_view unfence(std::string_view text) {
  std::string_view rest;
  if (text.starts_with(kJsonFence)) rest = text.substr(kJsonFence.size());
  else if (text.starts_with(kFence)) rest = text.substr(kFence.size());
  else return text;
  rest = unicode::trim(rest);
  if (rest.size() >= kFence.size() && rest.ends_with(kFence)) return rest.substr(0, rest.size() - kFence.size());
  return text;
}

}  // namespace

Result<Summary> Summary::parse(std::string_view answer) {
  const std::string_view body = unicode::trim(unfence(unicode::trim(answer)));
  auto summary = json::read_text<Summary>(body);
  if (!summary) return Error::coded(kInvalidSummary, "Tóm tắt không đúng định dạng; lịch sử được giữ nguyên.");
  if (unicode::is_blank(summary->goal) || body.size() > kMaxBodyBytes)
    return Error::coded(kInvalidSummary, "Tóm tắt trống hoặc quá dài; lịch sử được giữ nguyên.");
  return summary;
}

Result<Summary> Summary::from_json(std::string_view text) { return json::read_text<Summary>(text); }
Result<Summary> Summary::from_value(const json::Value& value) { return json::read_value<Summary>(value); }
void Summary::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
json::Value Summary::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_types
