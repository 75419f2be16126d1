#include "kovra/agent_types/projection.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::context {

namespace {

constexpr std::string_view kSequenceMismatch = "Journal projection thiếu sequence; giữ nguyên lịch sử.";
constexpr std::string_view kTransportLimit = "Context vượt giới hạn transport; cần giảm dữ liệu đầu vào.";

// Bulky members of an observation, removed in this order when its payload is archived.
constexpr std::array<std::string_view, 6> kBulkyMembers = {"accessibility", "elements", "body_text",
                                                           "main_text",     "frames",   "tabs"};

// Full images carried in the view before the oldest are archived in batches.
constexpr std::size_t kKeptImages = 4;
constexpr std::size_t kImageBatch = 10;
// Superseded observations are archived in batches of this size.
constexpr std::size_t kSupersededBatch = 4;

bool is_full_image(const Part& p) {
  return p.get<Part::Image>() != nullptr || p.get<Part::ImageAttachment>() != nullptr;
}

bool is_image_part(const Part& p) { return is_full_image(p) || p.get<Part::ImageReference>() != nullptr; }

bool is_observation(const Message& m) { return m.observation_for.has_value(); }

bool has_full_image(const Message& m) { return std::any_of(m.parts.begin(), m.parts.end(), is_full_image); }

void archive_images(Message& m) {
  for (auto& p : m.parts) archive_image_part(p);
}

bool string_is(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

const json::Value* member(const json::Value& v, std::string_view name) {
  const auto* obj = v.if_object();
  return obj == nullptr ? nullptr : obj->if_contains(name);
}

// The observation object of a result value, when the value is a succeeded observation payload
// that names its observation.
json::Value* observation_of(json::Value& result) {
  if (!string_is(member(result, "outcome"), "succeeded")) return nullptr;
  json::Value* at = &result;
  if (auto* data = at->as_object().if_contains("data"); data != nullptr && data->is_object()) at = data;
  if (auto* obs = at->as_object().if_contains("observation"); obs != nullptr && obs->is_object()) at = obs;
  const auto* id = member(*at, "observation_id");
  if (id == nullptr || !id->is_string()) return nullptr;
  return at;
}

}  // namespace

void archive_image_part(Part& part) {
  if (const auto* image = part.get<Part::Image>()) {
    part = Part::ImageReference{image->mime, image->data.sha256_hex()};
  } else if (auto* attachment = part.get<Part::ImageAttachment>()) {
    part = Part::ImageReference{std::move(attachment->mime), std::move(attachment->sha256)};
  }
}

void archive_observation_payload(json::Value& observation, std::int64_t sequence) {
  auto* obj = observation.if_object();
  if (obj == nullptr) return;
  json::Array removed;
  for (auto name : kBulkyMembers) {
    // object::erase moves the last member into the removed one's place; readers of the journal
    // see this member order.
    if (obj->erase(name) != 0) removed.emplace_back(boost::json::string_view(name.data(), name.size()));
  }
  if (removed.empty()) return;
  json::Object read_with;
  read_with.emplace("sequence", sequence);
  json::Object record;
  record.emplace("fields_retained_in_journal", std::move(removed));
  record.emplace("read_with", std::move(read_with));
  record.emplace("authorizes_input", false);
  (*obj)["historical_observation"] = std::move(record);
}

Projection Projection::from_journal(std::optional<SequencedMessage> summary, std::vector<JournalRow> rows) {
  Projection p;
  p.messages.reserve(rows.size() + (summary ? 1 : 0));
  p.sequences.reserve(p.messages.capacity());
  if (summary) {
    p.messages.push_back(std::move(summary->message));
    p.sequences.push_back(summary->sequence);
  }
  for (auto& row : rows) {
    p.messages.push_back(std::move(row.message));
    p.sequences.push_back(row.sequence);
  }
  p.prune_images();
  return p;
}

void Projection::prune_images() {
  std::unordered_set<std::string_view> call_ids;
  for (const auto& m : messages) {
    for (const auto& p : m.parts) {
      if (const auto* call = p.get<Part::Call>()) call_ids.insert(call->id);
    }
  }
  for (auto& m : messages) {
    if (is_observation(m) && !call_ids.contains(*m.observation_for)) archive_images(m);
  }

  std::vector<Part*> full;
  for (auto& m : messages) {
    for (auto& p : m.parts) {
      if (is_full_image(p)) full.push_back(&p);
    }
  }
  const std::size_t excess = full.size() > kKeptImages ? full.size() - kKeptImages : 0;
  const std::size_t archived = kImageBatch * (excess / kImageBatch);
  for (std::size_t i = 0; i < archived; ++i) archive_image_part(*full[i]);

  prune_observation_payloads();
}

void Projection::archive_past_observations() {
  std::size_t boundary = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.role == "user" && !is_observation(m) && std::none_of(m.parts.begin(), m.parts.end(), is_image_part)) {
      boundary = i;
      break;
    }
  }
  if (boundary != messages.size() && boundary != 0) {
    for (std::size_t i = 0; i < boundary; ++i) {
      if (is_observation(messages[i])) archive_images(messages[i]);
    }
  }
  prune_observation_payloads();
}

std::optional<std::int64_t> Projection::archive_oldest_tool_observation() {
  std::size_t held = 0;
  for (const auto& m : messages) {
    if (is_observation(m))
      held += static_cast<std::size_t>(std::count_if(m.parts.begin(), m.parts.end(), is_full_image));
  }
  if (held < 2) return std::nullopt;
  const std::size_t n = std::min(messages.size(), sequences.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto& m = messages[i];
    if (!is_observation(m)) continue;
    auto it = std::find_if(m.parts.begin(), m.parts.end(), is_full_image);
    if (it == m.parts.end()) continue;
    archive_image_part(*it);
    prune_observation_payloads();
    return sequences[i];
  }
  return std::nullopt;
}

std::optional<std::int64_t> Projection::archive_superseded_tool_observation() {
  // The answer is a sequence, so only messages that have one are candidates.
  const std::size_t n = std::min(messages.size(), sequences.size());
  std::size_t x = n;
  for (std::size_t i = n; i-- > 0;) {
    if (is_observation(messages[i]) && has_full_image(messages[i])) {
      x = i;
      break;
    }
  }
  if (x == n) return std::nullopt;

  std::unordered_set<std::string_view> open;
  bool called_after = false;
  bool answered_after = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i > x && m.role == "assistant") {
      const bool has_call =
          std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) { return p.get<Part::Call>() != nullptr; });
      if (!has_call && !unicode::is_blank(m.text_content())) answered_after = true;
    }
    for (const auto& p : m.parts) {
      if (const auto* call = p.get<Part::Call>()) {
        open.insert(call->id);
        if (i > x) called_after = true;
      } else if (const auto* result = p.get<Part::Result>()) {
        open.erase(result->id);
      }
    }
  }
  if (!(called_after || answered_after) || !open.empty()) return std::nullopt;
  archive_images(messages[x]);
  prune_observation_payloads();
  return sequences[x];
}

void Projection::prune_observation_payloads() {
  std::unordered_set<std::string_view> archived_calls;  // observations left with references only
  std::unordered_set<std::string_view> desktop_calls;
  for (const auto& m : messages) {
    if (is_observation(m) && !has_full_image(m) && std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
          return p.get<Part::ImageReference>() != nullptr;
        }))
      archived_calls.insert(*m.observation_for);
    for (const auto& p : m.parts) {
      const auto* call = p.get<Part::Call>();
      if (call != nullptr && (call->name == "desktop_action" || call->name == "desktop_observe"))
        desktop_calls.insert(call->id);
    }
  }

  struct Superseded {
    std::size_t message;
    std::size_t part;
    std::int64_t sequence;
  };
  std::vector<Superseded> superseded;  // newest first
  // Generation -> observation id of the newest observation of that generation. Copies: archiving
  // moves members of the objects these ids were read from.
  std::unordered_map<std::string, std::string> newest;
  const std::size_t n = std::min(messages.size(), sequences.size());
  for (std::size_t i = n; i-- > 0;) {
    auto& parts = messages[i].parts;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      auto* result = parts[j].get<Part::Result>();
      if (result == nullptr) continue;
      json::Value* obs = observation_of(result->value);
      if (obs == nullptr) continue;
      if (archived_calls.contains(result->id)) {
        archive_observation_payload(*obs, sequences[i]);
        continue;
      }
      if (!desktop_calls.contains(result->id)) continue;
      const auto* projection = member(*obs, "projection");
      if (projection == nullptr || !projection->is_object()) continue;
      if (!string_is(member(*projection, "kind"), "semantic")) continue;
      const auto* fresh = member(*projection, "fresh");
      if (fresh == nullptr || !fresh->is_bool() || !fresh->get_bool()) continue;
      const auto* generation = member(*obs, "session_generation");
      if (generation == nullptr || !generation->is_string()) continue;
      const auto& id = obs->as_object().at("observation_id").get_string();
      auto [it, inserted] = newest.try_emplace(std::string(generation->get_string()), std::string(id));
      if (!inserted && it->second != std::string_view(id)) superseded.push_back({i, j, sequences[i]});
    }
  }

  std::reverse(superseded.begin(), superseded.end());
  const std::size_t archived = kSupersededBatch * (superseded.size() / kSupersededBatch);
  for (std::size_t k = 0; k < archived; ++k) {
    auto& result = *messages[superseded[k].message].parts[superseded[k].part].get<Part::Result>();
    if (json::Value* obs = observation_of(result.value)) archive_observation_payload(*obs, superseded[k].sequence);
  }
}

kovra::Result<RequestMessages> Projection::with_lifecycle_tail(std::span<const SequencedMessage> replacements,
                                                               bool has_summary, std::int64_t summary_sequence,
                                                               std::optional<Message> current,
                                                               std::span<const std::int64_t> exempt_sequences,
                                                               std::span<const SequencedMessage> lifecycle) const {
  if (messages.size() != sequences.size())
    return Error::coded(kProjectionSequenceMismatch, kSequenceMismatch);

  std::unordered_set<std::int64_t> replaced;
  for (const auto& r : replacements) replaced.insert(r.sequence);
  const bool pinned = has_summary && !messages.empty() && sequences.front() == summary_sequence;
  const std::size_t first = pinned ? 1 : 0;
  std::unordered_set<std::int64_t> own(sequences.begin() + static_cast<std::ptrdiff_t>(first), sequences.end());

  std::vector<std::pair<std::int64_t, const Message*>> entries;
  entries.reserve(messages.size() + replacements.size());
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (!replaced.contains(sequences[i])) entries.emplace_back(sequences[i], &messages[i]);
  }
  for (const auto& r : replacements) entries.emplace_back(r.sequence, &r.message);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::unordered_map<std::int64_t, std::vector<const Message*>> notices;
  for (const auto& l : lifecycle) notices[l.sequence].push_back(&l.message);
  const std::unordered_set<std::int64_t> exempt(exempt_sequences.begin(), exempt_sequences.end());
  // Texts already in the view: a notice stored as a journal row is never repeated.
  std::unordered_set<std::string> present;
  if (!notices.empty()) {
    for (const auto& m : messages) present.insert(m.text_content());
  }
  std::unordered_set<std::string> seen;

  RequestMessages out;
  out.messages.reserve(messages.size() + replacements.size() + lifecycle.size() + 1);
  std::vector<Message> deferred;
  if (pinned) out.messages.push_back(messages.front());
  for (const auto& [sequence, message] : entries) {
    out.messages.push_back(*message);
    if (exempt.contains(sequence)) continue;
    auto found = notices.find(sequence);
    if (found == notices.end()) continue;
    const bool inline_notice = !own.contains(sequence);
    for (const Message* notice : found->second) {
      std::string text = notice->text_content();
      if (present.contains(text) || !seen.insert(std::move(text)).second) continue;
      (inline_notice ? out.messages : deferred).push_back(*notice);
    }
  }
  if (current) deferred.push_back(std::move(*current));
  out.tail_count = deferred.size();
  for (auto& m : deferred) out.messages.push_back(std::move(m));
  return out;
}

std::uint64_t compact_size(std::span<const Message> messages) {
  std::uint64_t size = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const auto& m : messages) size += m.compact_size();
  return size;
}

kovra::Result<void> validate_size(std::span<const Message> messages) {
  if (compact_size(messages) > kMaxTransportBytes) {
    return Error::coded(kContextTransportLimit, kTransportLimit);
  }
  return ok();
}

kovra::Result<void> Projection::validate_size() const { return context::validate_size(messages); }

}  // namespace kovra::agent_types::context
