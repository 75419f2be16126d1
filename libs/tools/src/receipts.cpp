// Result receipts and progress excerpts.

#include "kovra/tools/receipts.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::tools {

using agent_core::Outcome;

namespace {

// Reads what a tool reported as JSON and reduces it to an outcome, an attached image or a short
// progress text. The functions share no state and can be called in any order. Of them only
// take_image changes its input, so a caller that still needs the image members must read them
// first.
const json::Value* member(const json::Value& data, std::string_view name) {
  return data.is_object() ? data.get_object().if_contains(name) : nullptr;
}

bool string_is(const json::Value* v, std::string_view text) { return v != nullptr && v->is_string() && v->get_string() == text; }

}  // namespace

// An "outcome" member settles the matter alone: an unknown word or a non-string gives uncertain,
// with no fallback to "status". Otherwise the first matching test wins, so {"isError": true,
// "executed": false} is failed, not rejected. `completed` counts only when nothing else matched.
Outcome receipt_outcome(const json::Value& data, bool completed) {
  if (const json::Value* outcome = member(data, "outcome")) {
    if (outcome->is_string()) {
      for (std::size_t i = 0; i < agent_core::kOutcomeNames.size(); ++i) {
        // The index becomes the enum value, so kOutcomeNames must keep the order of Outcome.
        if (outcome->get_string() == agent_core::kOutcomeNames[i]) return static_cast<Outcome>(i);
      }
    }
    return Outcome::uncertain;
  }
  const json::Value* status = member(data, "status");
  if (string_is(status, "cleanup_unconfirmed") || string_is(status, "uncertain")) return Outcome::uncertain;
  if (string_is(status, "running")) return Outcome::pending;
  if (string_is(status, "cancelled")) return Outcome::cancelled;
  if (string_is(status, "failed")) return Outcome::failed;
  if (const json::Value* error = member(data, "isError"); error != nullptr && error->is_bool() && error->get_bool()) {
    return Outcome::failed;
  }
  if (string_is(status, "rejected")) return Outcome::rejected;
  if (const json::Value* executed = member(data, "executed");
      executed != nullptr && executed->is_bool() && !executed->get_bool()) {
    return Outcome::rejected;
  }
  if (string_is(status, "exited")) {
    const json::Value* code = member(data, "exit_code");
    // An exit without an integer code proves nothing either way: 0 succeeds, 3 fails, "0" as a
    // string is uncertain.
    if (code == nullptr || !(code->is_int64() || code->is_uint64())) return Outcome::uncertain;
    const bool zero = code->is_int64() ? code->get_int64() == 0 : code->get_uint64() == 0;
    return zero ? Outcome::succeeded : Outcome::failed;
  }
  if (string_is(status, "interrupted")) return Outcome::uncertain;
  return completed ? Outcome::succeeded : Outcome::uncertain;
}

std::optional<agent_types::ToolImage> take_image(json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto& object = data.get_object();
  const auto* image = object.if_contains("image_base64");
  const auto* type = object.if_contains("content_type");
  if (image == nullptr || type == nullptr || !image->is_string() || !type->is_string()) return std::nullopt;
  // Both strings are copied before the erase calls, which invalidate `image` and `type`.
  agent_types::ToolImage out{std::string(type->get_string()), std::string(image->get_string())};
  object.erase("image_base64");
  object.erase("content_type");
  return out;
}

namespace {

bool left_out(char32_t c) {
  if (c < 0x20) return c != U'\t' && c != U'\n';
  if (c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::optional<std::string> progress_excerpt(std::string_view text) {
  constexpr std::size_t kChars = 1999;
  std::string out;
  std::size_t kept = 0;
  bool more = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(text, i);
    // Dropped characters are skipped before the limit is tested, so they neither use up the limit
    // nor cause the ellipsis when only they remain.
    if (left_out(c)) continue;
    if (kept == kChars) {
      more = true;
      break;
    }
    out.append(text.substr(start, i - start));
    ++kept;
  }
  if (unicode::is_blank(out)) return std::nullopt;
  if (more) out += "\n…";
  return out;
}

}  // namespace kovra::tools
