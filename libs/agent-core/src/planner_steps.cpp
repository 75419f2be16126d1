// The planner's journal-free steps: recent budget, skill context, transport limit and the image
// placeholder for models without vision.
#include "kovra/agent_core/planner_steps.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/planner.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::planner {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;

}  // namespace

// Fails when the fixed costs leave no room, which also keeps the subtraction below from wrapping.
// With an input budget of 8000 and 6000 fixed, room is 2000, the floor 1024 and the share 800, so
// the answer is 800; with 100000 and 40000 the cap of 20000 wins over a share of 24000.
Result<std::uint64_t> recent_budget(std::uint64_t input_budget, std::uint64_t fixed_tokens) {
  if (input_budget <= fixed_tokens) {
    return Error::coded(budget::kContextBudgetExhausted, kNoRoomForHistory);
  }
  const std::uint64_t room = input_budget - fixed_tokens;
  // Capping the floor at room keeps room - floor from wrapping: with a room of 500 the floor is
  // 500 and the answer 0.
  const std::uint64_t floor = std::min<std::uint64_t>({4096, std::max<std::uint64_t>(1024, input_budget / 10), room});
  // room × 2 / 5 without overflow: room is below 2^64.
  const std::uint64_t share = room / 5 * 2 + room % 5 * 2 / 5;
  return std::min<std::uint64_t>({20000, share, room - floor});
}

// build_request counts its budget with this text, but the system text it sends holds the catalog
// alone, since activated skills travel as messages.
std::string SkillContext::text() const {
  std::string out = catalog_text;
  for (const auto& skill : activated) out += skill.block();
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

// Turns images into references from the front of the list; the last one stays inline even if the
// messages are then still over the limit.
void limit_transport(std::vector<Message>& messages, std::uint64_t limit) {
  std::vector<Part*> images;
  for (auto& m : messages) {
    for (auto& p : m.parts) {
      if (p.get<Part::Image>() != nullptr) images.push_back(&p);
    }
  }
  const std::size_t k = images.size();
  if (k == 0) return;
  std::uint64_t size = agent_types::context::compact_size(messages);
  if (size < limit) return;
  std::size_t drop = k - 1;
  for (std::size_t i = 0; i < k; ++i) {
    size -= std::min<std::uint64_t>(size, images[i]->get<Part::Image>()->data.size());
    if (size < limit) {
      drop = i + 1;
      break;
    }
  }
  // Rounds the cut up to a multiple of ten: if 3 of 25 images must go, 10 do; if 3 of 8 must go, 7
  // do.
  drop = std::min(k - 1, (drop + 9) / 10 * 10);
  for (std::size_t i = 0; i < drop; ++i) {
    auto& image = *images[i]->get<Part::Image>();
    *images[i] = Part::ImageReference{std::move(image.mime), image.data.sha256_hex()};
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
