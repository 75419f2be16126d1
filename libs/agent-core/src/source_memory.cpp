/*
 * Remembers the JSON text and digest of conversation messages, together with their historical form
 * for each run status, so that they need not be serialized again. Each form is made on first
 * request and then found by its status. Whole conversation memories are kept by id behind a mutex,
 * limited in number and bytes, and the one stored longest ago is dropped first. Readers receive
 * shared ownership, so a dropped memory stays alive while someone still holds it.
 */
#include "kovra/agent_core/source_memory.hpp"

#include <algorithm>
#include <set>

#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::request_sources {

bool settled_status(std::string_view status) { return status == "completed" || status == "cancelled"; }

const std::uint64_t* RowMemo::Form::units(std::uint8_t rule) const {
  const auto it = std::find_if(entry_units.begin(), entry_units.end(), [&](const auto& u) { return u.first == rule; });
  return it == entry_units.end() ? nullptr : &it->second;
}

const RowMemo::Form* RowMemo::form(std::string_view status) const {
  const auto it = std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return f.status == status; });
  return it == forms.end() ? nullptr : &*it;
}

// Only the status is compared; the other arguments are used just when the form is first made. One
// memo must therefore always be used with the same row.
RowMemo::Form& RowMemo::form_for(std::int64_t sequence, std::string_view run_id, std::string_view status,
                                 const agent_types::context::Message& message) {
  const auto known = std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return f.status == status; });
  if (known != forms.end()) return *known;
  Form& made = forms.emplace_back();
  made.status = std::string(status);
  made.historical = agent_types::context::Message::historical_request(sequence, run_id, status, message);
  json::StringSink sink(made.text);
  made.historical.to_json(sink);
  return made;
}

std::shared_ptr<const RowMemo> memo_of(const agent_types::context::Message& message) {
  auto memo = std::make_shared<RowMemo>();
  json::StringSink sink(memo->text);
  message.to_json(sink);
  // The digest is taken over the exact text stored beside it, so the two must change together.
  memo->digest = sha256_hex(memo->text);
  return memo;
}

std::vector<std::string> SourceMemory::unsettled_runs() const {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    // `seen` holds views into the rows instead of copies. Each run is listed once, in the order of
    // its first row.
    if (settled.contains(row.run_id) || !seen.insert(row.run_id).second) continue;
    out.push_back(row.run_id);
  }
  return out;
}

std::size_t SourceMemory::bytes() const {
  std::size_t total = 0;
  for (const auto& [sequence, memo] : memos) {
    total += 2 * memo->text.size();  // the row's own message and the memo's text of it
    for (const auto& form : memo->forms) total += 2 * form.text.size();
  }
  return total;
}

std::shared_ptr<const SourceMemory> CarriedSources::find(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.memory->conversation_id == conversation_id; });
  return it == kept_.end() ? nullptr : it->memory;
}

void CarriedSources::keep(std::shared_ptr<const SourceMemory> memory) {
  if (memory == nullptr) return;
  // Measured before locking, so that adding up the sizes does not hold up other users of the
  // cache.
  const std::size_t bytes = memory->bytes();
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) {
    return k.memory->conversation_id == memory->conversation_id;
  });
  if (it != kept_.end()) {
    bytes_ -= it->bytes;
    kept_.erase(it);
  }
  // Checked after the old entry is removed: a memory too large to keep still displaces the earlier
  // one, and a later find returns null instead of outdated content.
  if (bytes > kMaxBytes) return;
  // Drops entries from the front until both limits hold. Re-keeping a conversation moves it to the
  // back, so the front is the least recently kept.
  while (!kept_.empty() && (kept_.size() >= kMaxConversations || bytes_ + bytes > kMaxBytes)) {
    bytes_ -= kept_.front().bytes;
    kept_.erase(kept_.begin());
  }
  bytes_ += bytes;
  kept_.push_back({std::move(memory), bytes});
}

}  // namespace kovra::agent_core::request_sources
