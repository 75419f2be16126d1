// The planner's journal-free steps: recent budget, skill context, transport limit and the image
// placeholder for models without vision.
#include "kovra/agent_core/planner_steps.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/planner.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::planner {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// Counts what the compact writer produces without keeping it.
class CountingSink final : public json::Sink {
 public:
  void write(std::string_view bytes) override { size += bytes.size(); }
  std::uint64_t size = 0;
};

Error invalid_skill_context() {
  return failure::plain(std::string(kInvalidSkillContext), "The run's skill context is not readable");
}

const json::String* member_string(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// The length of a text written as a JSON string's contents by the compact writer.
std::uint64_t escaped_size(std::string_view text) {
  // Image data is base64 and needs no escapes: a branch-free count finds that out quickly.
  std::uint64_t special = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    special += static_cast<std::uint64_t>((b < 0x20) | (b == '"') | (b == '\\'));
  }
  if (special == 0) return text.size();
  std::uint64_t extra = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    extra += b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r' ? 1 : 5;
  }
  return text.size() + extra;
}

}  // namespace

Result<std::uint64_t> recent_budget(std::uint64_t input_budget, std::uint64_t fixed_tokens) {
  if (input_budget <= fixed_tokens) return failure::plain(std::string(budget::kContextBudgetExhausted), std::string(kNoRoomForHistory));
  const std::uint64_t room = input_budget - fixed_tokens;
  const std::uint64_t floor = std::min<std::uint64_t>({4096, std::max<std::uint64_t>(1024, input_budget / 10), room});
  // room × 2 / 5 without overflow: room is below 2^64.
  const std::uint64_t share = room / 5 * 2 + room % 5 * 2 / 5;
  return std::min<std::uint64_t>({20000, share, room - floor});
}

std::string SkillContext::text() const {
  std::string out = catalog_text;
  for (const auto& skill : activated) out += skill.block();
  return out;
}

Result<ActivatedSkill> activated_skill(const json::Value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return invalid_skill_context();
  const auto* id = member_string(*o, "id");
  const auto* revision = member_string(*o, "revision");
  const auto* hash = member_string(*o, "content_hash");
  const auto* instructions = member_string(*o, "instructions");
  if (id == nullptr || revision == nullptr || hash == nullptr || instructions == nullptr) {
    return invalid_skill_context();
  }
  return ActivatedSkill{std::string(*id), std::string(*revision), std::string(*hash), std::string(*instructions)};
}

Result<SkillContext> skill_context(const json::Value& value) {
  SkillContext out;
  if (value.is_null()) return out;
  const auto* o = value.if_object();
  if (o == nullptr) return invalid_skill_context();
  if (const auto* text = o->if_contains("catalog_text"); text != nullptr && !text->is_null()) {
    if (!text->is_string()) return invalid_skill_context();
    out.catalog_text = std::string(text->get_string());
  }
  const auto* activated = o->if_contains("activated");
  if (activated == nullptr || activated->is_null()) return out;
  if (!activated->is_array()) return invalid_skill_context();
  for (const auto& item : activated->get_array()) {
    auto skill = activated_skill(item);
    if (!skill) return std::move(skill).error();
    out.activated.push_back(std::move(*skill));
  }
  return out;
}

ActivatedSkill activated_skill(const agent_skills::ActivatedSkill& skill) {
  return ActivatedSkill{skill.id, skill.revision, skill.content_hash, skill.instructions};
}

SkillContext skill_context(const agent_skills::SkillContext& context) {
  SkillContext out{context.catalog_text, {}};
  out.activated.reserve(context.activated.size());
  for (const auto& skill : context.activated) out.activated.push_back(activated_skill(skill));
  return out;
}

std::uint64_t compact_size(std::vector<Message>& messages) {
  CountingSink sink;
  sink.size = messages.empty() ? 2 : messages.size() + 1;  // brackets and commas
  std::string data;
  for (auto& m : messages) {
    // Inline image data is measured, not copied through the writer: each is lent out while the
    // rest of the message is written, then put back.
    std::uint64_t images = 0;
    for (auto& p : m.parts) {
      if (auto* image = p.get<Part::Image>()) images += escaped_size(image->data);
    }
    if (images == 0) {
      m.to_json(sink);
      continue;
    }
    std::vector<std::string> lent;
    for (auto& p : m.parts) {
      if (auto* image = p.get<Part::Image>()) lent.push_back(std::exchange(image->data, std::string()));
    }
    m.to_json(sink);
    std::size_t next = 0;
    for (auto& p : m.parts) {
      if (auto* image = p.get<Part::Image>()) image->data = std::move(lent[next++]);
    }
    sink.size += images;
  }
  return sink.size;
}

Result<void> validate_transport(std::vector<Message>& messages) {
  if (compact_size(messages) <= agent_types::context::kMaxTransportBytes) return {};
  agent_types::context::Projection refused;
  refused.messages = std::move(messages);
  auto checked = refused.validate_size();
  messages = std::move(refused.messages);
  return checked;
}

void limit_transport(std::vector<Message>& messages, std::uint64_t limit) {
  std::vector<Part*> images;
  for (auto& m : messages) {
    for (auto& p : m.parts) {
      if (p.get<Part::Image>() != nullptr) images.push_back(&p);
    }
  }
  const std::size_t k = images.size();
  if (k == 0) return;
  std::uint64_t size = compact_size(messages);
  if (size < limit) return;
  std::size_t drop = k - 1;
  for (std::size_t i = 0; i < k; ++i) {
    size -= std::min<std::uint64_t>(size, images[i]->get<Part::Image>()->data.size());
    if (size < limit) {
      drop = i + 1;
      break;
    }
  }
  drop = std::min(k - 1, (drop + 9) / 10 * 10);
  for (std::size_t i = 0; i < drop; ++i) {
    auto& image = *images[i]->get<Part::Image>();
    *images[i] = Part::ImageReference{std::move(image.mime), sha256_hex(image.data)};
  }
}

void retain_images_as_text(std::vector<Message>& messages) {
  for (auto& m : messages) {
    for (auto& p : m.parts) {
      if (p.get<Part::Image>() != nullptr) p = Part::Text{std::string(kImageRetainedText)};
    }
  }
}

}  // namespace kovra::agent_core::planner
